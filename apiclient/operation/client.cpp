/*
 * Sends signed HTTP requests through libcurl. The constructor signs a fixed text once and keeps
 * the outcome; Send puts the signature it is given into the URL, limits the transfer by time and
 * size, and returns an Answer or a client error. During a transfer libcurl calls back into OnData
 * and OnProgress, which share one Transfer object with Send.
 */
#include "apiclient/operation/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "apiclient/errors.h"
#include "apiclient/operation/signer.h"
#include "service/context/trace.h"
#include "service/workpool/workpool.h"

namespace apiclient::operation {

namespace {

void GlobalInitOnce() {
  // libcurl's global setup must be done before handles are used from several threads; `call_once`
  // makes parallel first requests wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Escape(std::string_view s, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  // Unsigned, so that bytes from 0x80 up give an index of 0 to 15 in the shifts below. For example
  // '/' is 0x2F and becomes "%2F".
  for (unsigned char ch : s) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
        ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else if (ch == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

struct Transfer {
  const service::Context* ctx;
  std::string body;
  bool too_long = false;
};

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Tested before appending, so the body does not grow past the limit. The flag lets Send tell
  // this stop from other write errors.
  if (t->body.size() + len > kMaxAnswerBytes) {
    t->too_long = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  t->body.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl give up with CURLE_ABORTED_BY_CALLBACK; this is how a cancelled
  // context ends a running transfer.
  return static_cast<Transfer*>(user)->ctx->Cancelled() ? 1 : 0;
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Client::Client(Options options) : options_(std::move(options)), signature_(std::string()) {
  if (options_.schema.empty()) options_.schema = "http";
  auto pem = ResolveKeyText(options_.private_key);
  // A constructor has no result to return, so a key that cannot be read is kept as an error in
  // `signature_`.
  signature_ = pem.ok() ? SignPlainText(*pem) : service::Result<std::string>(pem.error());
}

std::string Client::URL(std::string_view path) const {
  return options_.schema + "://" + options_.host + std::string(path);
}

service::Result<Answer> Client::Send(const service::Context& ctx, const Request& req,
                                     const std::string& signature) const {
  GlobalInitOnce();
  auto timeout = options_.timeout;
  if (const auto& deadline = ctx.Deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - service::Clock::now());
    // The shorter limit wins: with a 5000 ms option and 1200 ms left before the deadline, the
    // transfer gets 1200 ms.
    timeout = std::min(timeout, left);
  }
  // An expired deadline must stop here, because libcurl takes a timeout of 0 to mean no limit.
  if (ctx.Cancelled() || timeout <= std::chrono::milliseconds::zero()) {
    return NewClientError(req.method + " " + URL(req.path) + ": the request's time ran out");
  }

  // Escaping matters for the signature: a bare '+' in a query is commonly read as a space, so it
  // goes out as "%2B".
  std::string url = URL(req.path) + "?plainText=" + QueryEscape(kPlainText) +
                    "&signature=" + QueryEscape(signature);
  for (const auto& [k, v] : req.query) {
    url += '&';
    url += QueryEscape(k);
    url += '=';
    url += QueryEscape(v);
  }

  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return NewClientError("cannot start an HTTP request");
  std::unique_ptr<curl_slist, SlistFree> headers;
  Transfer transfer{&ctx, {}, false};
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which do not work well in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A redirect is not followed; its 3xx status comes back as the answer.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // Progress calls are off by default; without this line OnProgress would not run and cancellation
  // would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  // curl_slist_append returns the list's head, or null when out of memory.
  auto add_header = [&](const std::string& line) {
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (head != nullptr) {
      (void)headers.release();
      // For a list that was not empty, `head` is the pointer already owned, so it was released
      // first; otherwise this reset would free the list it is taking over.
      headers.reset(head);
    }
  };
  // The request is a child of the caller's span.
  if (auto parent = service::trace::OutgoingTraceparent(ctx.Values()); !parent.empty()) {
    add_header(std::string(service::trace::kTraceparent) + ": " + parent);
  }
  if (req.json_body) {
    add_header("Content-Type: application/json");
    // libcurl keeps this pointer and does not copy the body, so `req` must stay unchanged until
    // the transfer ends. The explicit size allows zero bytes inside the body.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.json_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req.json_body->size()));
  } else if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  // The URL carries the signature: errors name the path only.
  const std::string what = req.method + " " + URL(req.path);
  CURLcode rc;
  {
    // A stalled service holds this worker, not the pool: it gets a stand-in.
    service::BlockingScope blocking;
    rc = curl_easy_perform(c);
  }
  // Checked before `rc`, which in this case is just a general write error.
  if (transfer.too_long) {
    return NewClientError(what + ": the answer is longer than " + std::to_string(kMaxAnswerBytes) +
                          " bytes");
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) return NewClientError(what + ": the request was cancelled");
  if (rc != CURLE_OK) return NewClientError(what + ": " + curl_easy_strerror(rc));
  Answer answer;
  // An HTTP error status such as 404 is still a successful result here; the caller has to look at
  // `status`.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(transfer.body);
  return answer;
}

// A space becomes '+' in a query but "%20" in a path, where '+' stands for itself.
std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

}  // namespace apiclient::operation
