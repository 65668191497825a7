#include "scripting/runner.h"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <js/Array.h>
#include <js/BuildId.h>
#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/GCVector.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/JSON.h>
#include <js/MemoryMetrics.h>
#include <js/Promise.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <js/Transcoding.h>
#include <js/experimental/JSStencil.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include "service/logger/logger.h"

namespace scripting {

using json = nlohmann::json;
using service::ResponseError;
using service::Result;
using SteadyClock = std::chrono::steady_clock;

namespace {

// GC heap ceiling of one script thread's runtime. Environments are bounded
// one by one (Options::memory_mib); this only keeps the engine from giving up
// before they are.
constexpr uint32_t kRuntimeHeapLimit = 0xC0000000u;
constexpr size_t kNativeStackQuota = 2 * 1024 * 1024;
// How often a running call is interrupted to check its limits.
constexpr auto kWatchInterval = std::chrono::milliseconds(5);
// How often at most a running call's environment is walked to measure it whole.
constexpr auto kWalkInterval = std::chrono::milliseconds(50);
// Between calls an environment is walked again at least this often, and
// sooner after calls that allocated much (see ScriptThread::Measure).
constexpr auto kRewalkEvery = std::chrono::seconds(30);
constexpr size_t kRewalkGrowth = size_t{1} << 20;
// Allocations by the engine from this size on are checked against the
// running call's memory limit as they are made; smaller ones are left to the
// periodic checks.
constexpr size_t kCheckedAllocation = 64 * 1024;
// Nesting of values passed in and out of scripts.
constexpr int kMaxDepth = 100;
// A console line is cut after this many bytes.
constexpr size_t kMaxConsoleLine = 4096;

ResponseError Fail(int code, const std::string& text) {
  return service::New400Response(code, "%s", text);
}

// What a call answers once its caller's context has ended.
ResponseError ContextError(const service::Context& ctx) {
  return service::InternalError(ctx.Cancelled() ? "context canceled" : "context deadline exceeded");
}

std::string Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

bool BuildId(JS::BuildIdCharVector* id) {
  static constexpr char kId[] = "driver-scripting-mozjs-102";
  return id->append(kId, sizeof(kId) - 1);
}

// The engine is set up once per process and shut down at exit (its helper
// threads must stop before its static locks go); runners come and go between.
bool InitEngine() {
  static const bool ok = [] {
    JS::SetProcessBuildIdOp(BuildId);
    if (!JS_Init()) return false;
    std::atexit([] { JS_ShutDown(); });
    return true;
  }();
  return ok;
}

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

JSObject* NewGlobal(JSContext* cx) {
  JS::RealmOptions options;
  // A zone per environment, so its heap can be measured on its own.
  options.creationOptions().setNewCompartmentAndZone();
  return JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options);
}

// Cuts UTF-8 `text` after `limit` bytes at a character boundary and marks
// the cut; true when it cut.
bool CutText(std::string& text, size_t limit) {
  if (text.size() <= limit) return false;
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
  text += kTruncatedMark;
  return true;
}

// UTF-8 of `str`, cut after `limit` bytes at a character boundary with the
// cut marked. Only what is kept is encoded, so the text of a huge string costs
// no more than a short one's. Empty when it cannot be had.
std::string StringText(JSContext* cx, JS::HandleString str, size_t limit) {
  bool cut = false;
  JS::RootedString part(cx, str);
  if (JS_GetStringLength(str) > limit) {
    part = JS_NewDependentString(cx, str, 0, limit);
    // A surrogate pair is kept whole or not at all.
    char16_t last = 0;
    if (part && JS_GetStringCharAt(cx, part, limit - 1, &last) && last >= 0xD800 &&
        last <= 0xDBFF) {
      part = JS_NewDependentString(cx, part, 0, limit - 1);
    }
    if (!part) {
      JS_ClearPendingException(cx);
      return {};
    }
    cut = true;
  }
  JS::UniqueChars utf8 = JS_EncodeStringToUTF8(cx, part);
  if (!utf8) {
    JS_ClearPendingException(cx);
    return {};
  }
  std::string out(utf8.get());
  if (!CutText(out, limit) && cut) out += kTruncatedMark;
  return out;
}

// Text of a value for messages, cut as above; empty when it cannot be had.
std::string ValueText(JSContext* cx, JS::HandleValue v, size_t limit = kMaxErrorText) {
  JS::RootedString str(cx, JS::ToString(cx, v));
  if (!str) {
    JS_ClearPendingException(cx);
    return {};
  }
  return StringText(cx, str, limit);
}

// Takes the pending exception and returns its text ("Error: boom" for an
// Error), cut at kMaxErrorText; empty when the engine stopped the code
// without an exception.
std::string TakeException(JSContext* cx) {
  if (!JS_IsExceptionPending(cx)) return {};
  JS::RootedValue exn(cx);
  if (!JS_GetPendingException(cx, &exn)) {
    JS_ClearPendingException(cx);
    return "uncaught exception";
  }
  JS_ClearPendingException(cx);
  std::string text = ValueText(cx, exn);
  return text.empty() ? "uncaught exception" : text;
}

// JSON text of an object for console lines; its plain text when it has none.
std::string JsonText(JSContext* cx, JS::HandleValue v) {
  std::u16string text;
  JS::RootedValue value(cx, v);
  auto append = [](const char16_t* buf, uint32_t len, void* data) {
    static_cast<std::u16string*>(data)->append(buf, len);
    return true;
  };
  if (!JS_Stringify(cx, &value, nullptr, JS::NullHandleValue, append, &text)) {
    JS_ClearPendingException(cx);
    return ValueText(cx, v);
  }
  if (text.size() > kMaxConsoleLine) text.resize(kMaxConsoleLine);
  JS::RootedValue str(cx);
  JSString* s = JS_NewUCStringCopyN(cx, text.data(), text.size());
  if (!s) {
    JS_ClearPendingException(cx);
    return {};
  }
  str.setString(s);
  return ValueText(cx, str);
}

// A property name whole: it is a key of an exported map.
std::string IdText(JSContext* cx, JS::HandleId id) {
  JS::RootedValue v(cx);
  if (!JS_IdToValue(cx, id, &v)) return {};
  return ValueText(cx, v, std::numeric_limits<size_t>::max());
}

// --- values in and out ---------------------------------------------------

bool ToJs(JSContext* cx, const json& in, JS::MutableHandleValue out, int depth) {
  if (depth > kMaxDepth) {
    JS_ReportErrorASCII(cx, "argument nested deeper than %d", kMaxDepth);
    return false;
  }
  switch (in.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out.setNull();
      return true;
    case json::value_t::boolean:
      out.setBoolean(in.get<bool>());
      return true;
    case json::value_t::number_integer:
      out.setNumber(static_cast<double>(in.get<int64_t>()));
      return true;
    case json::value_t::number_unsigned:
      out.setNumber(static_cast<double>(in.get<uint64_t>()));
      return true;
    case json::value_t::number_float:
      out.setNumber(in.get<double>());
      return true;
    case json::value_t::string: {
      const auto& s = in.get_ref<const std::string&>();
      JSString* str = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(s.data(), s.size()));
      if (!str) return false;
      out.setString(str);
      return true;
    }
    case json::value_t::binary:
      JS_ReportErrorASCII(cx, "binary values cannot be passed to scripts");
      return false;
    case json::value_t::array: {
      JS::RootedObject arr(cx, JS::NewArrayObject(cx, in.size()));
      if (!arr) return false;
      JS::RootedValue item(cx);
      uint32_t i = 0;
      for (const auto& v : in) {
        if (!ToJs(cx, v, &item, depth + 1) || !JS_SetElement(cx, arr, i++, item)) return false;
      }
      out.setObject(*arr);
      return true;
    }
    case json::value_t::object: {
      JS::RootedObject obj(cx, JS_NewPlainObject(cx));
      if (!obj) return false;
      JS::RootedValue item(cx);
      JS::RootedString key(cx);
      JS::RootedId id(cx);
      for (const auto& [k, v] : in.items()) {
        key = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(k.data(), k.size()));
        if (!key || !JS_StringToId(cx, key, &id)) return false;
        if (!ToJs(cx, v, &item, depth + 1) ||
            !JS_DefinePropertyById(cx, obj, id, item, JSPROP_ENUMERATE)) {
          return false;
        }
      }
      out.setObject(*obj);
      return true;
    }
  }
  return false;
}

// Exports a script value. Returns false with `why` set when the value has no
// JSON form, or with `why` empty when the engine failed (exception pending or
// the call was stopped).
class Exporter {
 public:
  explicit Exporter(JSContext* cx) : cx_(cx), path_(cx) {}

  bool Export(JS::HandleValue v, json& out, const std::string& where) {
    if (v.isNullOrUndefined()) {
      out = nullptr;
      return true;
    }
    if (v.isBoolean()) {
      out = v.toBoolean();
      return true;
    }
    if (v.isInt32()) {
      out = v.toInt32();
      return true;
    }
    if (v.isDouble()) {
      double d = v.toDouble();
      if (!std::isfinite(d)) return Refuse(where, std::isnan(d) ? "NaN" : "Infinity");
      if (d == std::trunc(d) && std::fabs(d) <= 9007199254740992.0) {
        out = static_cast<int64_t>(d);
      } else {
        out = d;
      }
      return true;
    }
    if (v.isString()) {
      JS::RootedString str(cx_, v.toString());
      JS::UniqueChars utf8 = JS_EncodeStringToUTF8(cx_, str);
      if (!utf8) return false;
      out = std::string(utf8.get());
      return true;
    }
    if (v.isSymbol()) return Refuse(where, "a symbol");
    if (v.isBigInt()) return Refuse(where, "a BigInt");
    if (!v.isObject()) return Refuse(where, "a value of unknown kind");

    JS::RootedObject obj(cx_, &v.toObject());
    if (JS_ObjectIsFunction(obj)) return Refuse(where, "a function");
    for (JSObject* seen : path_) {
      if (seen == obj.get()) return Refuse(where, "a cycle");
    }
    if (path_.length() >= kMaxDepth) return Refuse(where, "nesting deeper than 100");
    if (!path_.append(obj)) return false;
    bool ok = ExportObject(obj, out, where);
    path_.popBack();
    return ok;
  }

  const std::string& why() const { return why_; }

 private:
  bool Refuse(const std::string& where, const char* what) {
    why_ = "handler result cannot be converted: " + std::string(what) + " at " + where;
    CutText(why_, kMaxErrorText);
    return false;
  }

  bool ExportObject(JS::HandleObject obj, json& out, const std::string& where) {
    bool is_array = false;
    if (!JS::IsArrayObject(cx_, obj, &is_array)) return false;
    JS::RootedValue item(cx_);
    if (is_array) {
      uint32_t len = 0;
      if (!JS::GetArrayLength(cx_, obj, &len)) return false;
      out = json::array();
      for (uint32_t i = 0; i < len; ++i) {
        json e;
        if (!JS_GetElement(cx_, obj, i, &item) ||
            !Export(item, e, where + "[" + std::to_string(i) + "]")) {
          return false;
        }
        out.push_back(std::move(e));
      }
      return true;
    }
    JS::Rooted<JS::IdVector> ids(cx_, JS::IdVector(cx_));
    if (!JS_Enumerate(cx_, obj, &ids)) return false;
    out = json::object();
    JS::RootedId id(cx_);
    for (size_t i = 0; i < ids.length(); ++i) {
      id = ids[i];
      if (id.isSymbol()) continue;
      std::string key = IdText(cx_, id);
      json e;
      if (!JS_GetPropertyById(cx_, obj, id, &item) || !Export(item, e, where + "." + key)) {
        return false;
      }
      out[key] = std::move(e);
    }
    return true;
  }

  JSContext* cx_;
  JS::RootedVector<JSObject*> path_;
  std::string why_;
};

// --- promise jobs ------------------------------------------------------------

// The job queue of a script thread's context. Jobs (promise reactions, the
// steps of async functions) run only inside a call, after the code it ran
// returns and within its limits; what a call leaves behind is thrown away
// when it ends, so no job outlives its call or keeps a dropped environment
// alive. Rejected promises that had no handler are noted the same way.
class Jobs final : public JS::JobQueue {
 public:
  explicit Jobs(JSContext* cx) : queue_(cx), rejected_(cx) {
    JS::SetJobQueue(cx, this);
    JS::SetPromiseRejectionTrackerCallback(cx, OnRejection, this);
  }

  JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }

  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                         JS::HandleObject) override {
    if (!queue_.append(job)) {
      JS_ReportOutOfMemory(cx);
      return false;
    }
    return true;
  }

  // Asked for by the debugger only; scripts have none.
  void runJobs(JSContext* cx) override {
    if (!Run(cx)) JS_ClearPendingException(cx);
  }

  bool empty() const override { return queue_.empty(); }

  // Runs the queued jobs, and those they queue, in order. False when one
  // fails or the call is stopped: the call's limits are checked before each
  // job, so an endless chain of short jobs stops at them too.
  bool Run(JSContext* cx) {
    JS::RootedObject job(cx);
    JS::RootedValue rval(cx);
    size_t head = 0;
    while (head < queue_.length()) {
      if (!JS_CheckForInterrupt(cx)) return false;
      job = queue_[head++];
      // Jobs that ran are let go of now and then, not one by one.
      if (head >= 1024 && head * 2 >= queue_.length()) {
        queue_.erase(queue_.begin(), queue_.begin() + head);
        head = 0;
      }
      JSAutoRealm realm(cx, job);
      if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &rval)) {
        return false;
      }
    }
    queue_.clear();
    return true;
  }

  // The first promise that was rejected without a handler and still has
  // none, other than `except`; null when there is none.
  JSObject* Unhandled(JSContext* cx, JSObject* except) {
    JS::RootedObject promise(cx);
    for (JSObject* p : rejected_) {
      if (p == except) continue;
      promise = p;
      if (!JS::GetPromiseIsHandled(promise)) return p;
    }
    return nullptr;
  }

  void Clear() {
    queue_.clear();
    rejected_.clear();
  }

 private:
  // The engine calls this for a promise rejected with no handler, and again
  // when it gets one; whether it has one is looked up when the jobs are done.
  static void OnRejection(JSContext*, bool, JS::HandleObject promise,
                          JS::PromiseRejectionHandlingState state, void* data) {
    auto* self = static_cast<Jobs*>(data);
    // Not noted only when memory ran out, which stops the call anyway.
    if (state == JS::PromiseRejectionHandlingState::Unhandled) {
      (void)self->rejected_.append(promise);
    }
  }

  class Saved final : public SavedJobQueue {
   public:
    Saved(JSContext* cx, Jobs* owner) : owner_(owner), queue_(cx) {
      std::swap(queue_.get(), owner_->queue_.get());
    }
    ~Saved() override { std::swap(queue_.get(), owner_->queue_.get()); }

   private:
    Jobs* owner_;
    JS::PersistentRooted<JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>> queue_;
  };

  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext* cx) override {
    auto saved = js::MakeUnique<Saved>(cx, this);
    if (!saved) JS_ReportOutOfMemory(cx);
    return saved;
  }

  JS::PersistentRooted<JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>> queue_;
  JS::PersistentRooted<JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>> rejected_;
};

// --- environments and script threads --------------------------------------

// The global each bundle sets and the name `require` knows it by, in the
// order of loading.
struct LibraryNames {
  const char* global;
  const char* module;
};
constexpr LibraryNames kLibraries[] = {
    {"Buffer", "buffer"},        {"lodash", "lodash"},
    {"cryptoJs", "crypto-js"},   {"moment", "moment"},
    {"xmlJs", "xml-js"},         {"formulajsformulajs", "@formulajs/formulajs"},
    {"iconvLite", "iconv-lite"},
};
constexpr std::pair<const char*, const char*> kAliases[] = {{"_", "lodash"},
                                                            {"CryptoJS", "cryptoJs"},
                                                            {"formulajs", "formulajsformulajs"},
                                                            {"iconv", "iconvLite"}};

// kCaller: the caller's context ended (its deadline or a cancellation).
enum class StopReason { kNone, kTime, kMemory, kCaller };

// What a call answered, as counted.
enum class CallResult { kOk, kError, kTimeLimit, kMemoryLimit };
constexpr std::array<const char*, 4> kCallResultNames = {"ok", "error", "time_limit",
                                                         "memory_limit"};

// Script calls are usually far below a millisecond; the time limit is
// seconds at most.
const std::vector<double>& CallBuckets() {
  static const std::vector<double> kBuckets = {
      0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};
  return kBuckets;
}

struct Env {
  explicit Env(JSContext* cx) : global(cx), handler(cx), modules(cx) {}
  JS::PersistentRootedObject global;
  JS::PersistentRootedValue handler;
  JS::PersistentRootedObject modules;  // what `require` hands out
  std::string script;
  std::string md5;
  std::mutex lock;  // held for the whole of one call
  // Its size when its zone was last walked, its share of the engine heap
  // then, and when; never walked while walked_at is zero.
  size_t walked = 0;
  size_t walked_heap = 0;
  SteadyClock::time_point walked_at{};
  size_t bytes = 0;  // its size as last measured, walked or not
};

struct Outcome {
  std::optional<ResponseError> err;
  json value;
  bool env_gone = false;                // the environment is not (or no longer) on its thread
  StopReason stop = StopReason::kNone;  // why the call was stopped, if it was
};

// Where a call's answer meets its caller. Shared, because the caller stops
// waiting when its context ends and the script thread answers later.
struct Reply {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Outcome> outcome;
  bool cancelled = false;  // the caller's context was cancelled

  void Set(Outcome out) {
    {
      std::lock_guard lk(mu);
      outcome = std::move(out);
    }
    cv.notify_all();
  }
};

// A call owns what it runs: its caller may be gone before it starts.
struct Task {
  enum class Kind { kCall, kDrop } kind = Kind::kCall;
  uint64_t env_id = 0;
  std::string key;  // of the environment in the cache
  std::string md5;
  std::string script;
  std::vector<json> args;
  service::Context ctx;
  std::shared_ptr<Reply> reply;
};

// Wakes `apilib.SleepMill` at shutdown or when the caller's context is
// cancelled. Shared with cancellation callbacks, which may run late.
struct Wake {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  uint64_t call = 0;            // the running call's number
  uint64_t cancelled_call = 0;  // the last call whose context was cancelled

  bool Woken() const { return stopping || (call != 0 && cancelled_call == call); }
};

class ScriptThread;
thread_local ScriptThread* tls_thread = nullptr;

class ScriptThread {
 public:
  // Told on the script thread, before the call is answered, of the
  // environment every call ran in: its size as measured after the call, or
  // none when the call dropped it or could not build it. Answers whether the
  // environment is still wanted; one that is not is dropped at once.
  using AfterCall =
      std::function<bool(const std::string& key, uint64_t env_id, std::optional<size_t> bytes)>;

  ScriptThread(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& encoded,
               std::chrono::milliseconds timeout, size_t memory_bytes, AfterCall after_call)
      : encoded_(encoded),
        timeout_(timeout),
        memory_bytes_(memory_bytes),
        after_call_(std::move(after_call)) {}

  ~ScriptThread() { Stop(); }

  service::Status Start() {
    std::promise<service::Status> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { Main(ready); });
    return started.get();
  }

  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    {
      std::lock_guard lk(wake_->mu);
      wake_->stopping = true;
    }
    wake_->cv.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Post(std::unique_ptr<Task> task) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

  size_t Queued() const {
    std::lock_guard lk(mu_);
    return queue_.size();
  }

  // Called by the watchdog: true while a call runs.
  bool Poke() {
    if (!running_.load()) return false;
    JS_RequestInterruptCallback(cx_);
    return true;
  }

 private:
  void Main(std::promise<service::Status>& ready) {
    cx_ = JS_NewContext(kRuntimeHeapLimit);
    if (!cx_) {
      ready.set_value(service::InternalError("script engine: cannot create a context"));
      return;
    }
    tls_thread = this;
    JS_SetNativeStackQuota(cx_, kNativeStackQuota);
    if (!JS::InitSelfHostedCode(cx_) || !JS_AddInterruptCallback(cx_, OnInterrupt)) {
      JS_DestroyContext(cx_);
      ready.set_value(service::InternalError("script engine: cannot set up a context"));
      return;
    }
    // Without a job queue the engine fails on the first promise reaction.
    jobs_ = std::make_unique<Jobs>(cx_);
    for (const auto& [name, bytes] : encoded_) {
      JS::DecodeOptions options;
      JS::TranscodeRange range(bytes.data(), bytes.size());
      JS::Stencil* stencil = nullptr;
      if (JS::DecodeStencil(cx_, options, range, &stencil) != JS::TranscodeResult::Ok || !stencil) {
        TakeException(cx_);
        stencils_.clear();
        jobs_.reset();
        JS_DestroyContext(cx_);
        ready.set_value(service::InternalError("script engine: cannot decode " + name));
        return;
      }
      stencils_.emplace_back(name, already_AddRefed<JS::Stencil>(stencil));
    }
    ready.set_value(service::Ok());
    Loop();
    envs_.clear();
    stencils_.clear();
    jobs_.reset();
    JS_DestroyContext(cx_);
  }

  void Loop() {
    for (;;) {
      std::unique_ptr<Task> task;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      if (task->kind == Task::Kind::kDrop) {
        DropEnv(task->env_id);
        continue;
      }
      // Nobody waits for a call whose caller's context ended while it was queued.
      if (task->ctx.Done()) {
        task->reply->Set(Outcome{.err = ContextError(task->ctx)});
        continue;
      }
      stop_ = StopReason::kNone;
      Outcome out = Call(*task);
      out.stop = stop_;
      if (out.env_gone) {
        after_call_(task->key, task->env_id, std::nullopt);
      } else if (auto it = envs_.find(task->env_id); it != envs_.end()) {
        if (!after_call_(task->key, task->env_id, Measure(*it->second))) DropEnv(task->env_id);
      }
      task->reply->Set(std::move(out));
    }
  }

  // A stop on the caller's behalf answers with its context's error.
  ResponseError Failure(const service::Context& ctx, int code, const std::string& text) const {
    return stop_ == StopReason::kCaller ? ContextError(ctx) : Fail(code, text);
  }

  // Runs `fn` with the call limits armed; maps a stop to its error.
  template <class F>
  std::optional<std::string> Bounded(Env& env, const service::Context& ctx, F&& fn) {
    current_ = &env;
    call_ctx_ = &ctx;
    log_ = service::logger::WithContext(ctx);
    log_.WithField("script", env.md5);
    stop_ = StopReason::kNone;
    auto now = SteadyClock::now();
    // The earlier of the call's time limit and its caller's deadline.
    deadline_ = now + timeout_;
    caller_deadline_ = ctx.Deadline() && *ctx.Deadline() < deadline_;
    if (caller_deadline_) deadline_ = *ctx.Deadline();
    next_walk_ = now + kWalkInterval;
    heap_ = js::GetGCHeapUsageForObjectZone(env.global);
    // The call starts from the environment's size as last measured, so what
    // earlier calls left counts against its limit too.
    walked_ = env.bytes;
    walked_in_call_ = false;
    unmeasured_ = 0;
    uint64_t subscription = 0;
    {
      std::lock_guard lk(wake_->mu);
      wake_->call = ++calls_;
    }
    if (const auto& cancel = ctx.CancelSource()) {
      subscription = cancel->Subscribe([wake = wake_, call = calls_] {
        {
          std::lock_guard lk(wake->mu);
          wake->cancelled_call = call;
        }
        wake->cv.notify_all();
      });
    }
    jobs_->Clear();
    running_.store(true);
    Watchdog::Instance().Wake();
    bool ok = fn();
    std::string text;
    if (!ok) text = TakeException(cx_);
    running_.store(false);
    // Jobs a failed run left are not run later, in another call.
    jobs_->Clear();
    if (subscription != 0) ctx.CancelSource()->Unsubscribe(subscription);
    {
      std::lock_guard lk(wake_->mu);
      wake_->call = 0;
    }
    current_ = nullptr;
    call_ctx_ = nullptr;
    // A refused allocation stops the call even when the script caught its error.
    if (ok && stop_ == StopReason::kNone) return std::nullopt;
    switch (stop_) {
      case StopReason::kTime:
        return "script stopped: time limit of " + std::to_string(timeout_.count()) + " ms exceeded";
      case StopReason::kMemory:
        return "script stopped: memory limit of " + std::to_string(memory_bytes_ >> 20) +
               " MiB exceeded";
      case StopReason::kCaller:
        return "script stopped: " + ContextError(ctx).Error();
      case StopReason::kNone:
        break;
    }
    // Stopped without an exception: the engine ran out of memory.
    if (text.empty()) {
      stop_ = StopReason::kMemory;
      return "script stopped: out of memory";
    }
    return text;
  }

  Outcome Call(Task& task) {
    auto it = envs_.find(task.env_id);
    Env* env = nullptr;
    if (it == envs_.end()) {
      auto built = Build(task);
      if (!built.ok()) return Outcome{.err = std::move(built).error(), .env_gone = true};
      env = built.value();
    } else {
      env = it->second.get();
      if (env->script != task.script) {
        if (auto err = RunScript(*env, task); err) return Outcome{.err = std::move(err)};
      }
    }

    Outcome out;
    std::optional<std::string> failed;
    {
      std::lock_guard call_lock(env->lock);
      JSAutoRealm realm(cx_, env->global);
      failed = Bounded(*env, task.ctx, [&] {
        JS::RootedValueVector argv(cx_);
        JS::RootedValue arg(cx_);
        for (const auto& a : task.args) {
          if (!ToJs(cx_, a, &arg, 0) || !argv.append(arg)) return false;
        }
        JS::RootedValue fn(cx_, env->handler);
        JS::RootedValue rval(cx_);
        if (!JS::Call(cx_, JS::UndefinedHandleValue, fn, JS::HandleValueArray(argv), &rval)) {
          return false;
        }
        JS::RootedObject promise(cx_);
        if (rval.isObject()) {
          promise = &rval.toObject();
          if (!JS::IsPromiseObject(promise)) promise = nullptr;
        }
        if (!SettleJobs(promise)) return false;
        // A promise result stands for its value; its rejection is the
        // call's failure, as a throw would be.
        if (promise) {
          switch (JS::GetPromiseState(promise)) {
            case JS::PromiseState::Pending:
              out.err = Fail(kCodeHandler, "handler result is a promise that did not settle");
              return true;
            case JS::PromiseState::Rejected:
              rval = JS::GetPromiseResult(promise);
              JS_SetPendingException(cx_, rval);
              return false;
            case JS::PromiseState::Fulfilled:
              rval = JS::GetPromiseResult(promise);
              break;
          }
        }
        // Getters may run script, so exporting stays inside the limits.
        Exporter exporter(cx_);
        if (exporter.Export(rval, out.value, "$")) return true;
        if (!exporter.why().empty()) {
          out.err = Fail(kCodeHandler, exporter.why());
          return true;
        }
        return false;
      });
    }
    if (failed) {
      out.err = Failure(task.ctx, kCodeHandler, *failed);
      if (stop_ != StopReason::kNone) {
        // A stopped environment may be half-way through anything: rebuild it.
        // Dropped outside its lock and realm.
        DropEnv(task.env_id);
        out.env_gone = true;
      }
    }
    return out;
  }

  // Runs the jobs the code just run left, then fails, with the rejection as
  // the exception, when a promise other than `result` was rejected and
  // nothing handled it.
  bool SettleJobs(JS::HandleObject result) {
    if (!jobs_->Run(cx_)) return false;
    JS::RootedObject rejected(cx_, jobs_->Unhandled(cx_, result));
    if (!rejected) return true;
    JS::RootedValue reason(cx_);
    {
      JSAutoRealm realm(cx_, rejected);
      reason = JS::GetPromiseResult(rejected);
    }
    if (!JS_WrapValue(cx_, &reason)) return false;
    std::string text = "unhandled promise rejection: " + ValueText(cx_, reason);
    JSString* str = JS_NewStringCopyUTF8N(cx_, JS::UTF8Chars(text.data(), text.size()));
    if (!str) return false;
    JS::RootedValue exn(cx_, JS::StringValue(str));
    JS_SetPendingException(cx_, exn);
    return false;
  }

  // What an environment holds after a call: what its things measure when
  // its zone is walked, or at least its share of the heap. A walk takes
  // milliseconds, far longer than a call, so it is made after the first
  // call, after calls that made large allocations, ran long enough to be
  // walked or grew the heap by kRewalkGrowth (at most every kWalkInterval),
  // and otherwise once kRewalkEvery has passed. Between walks the heap's
  // change since the last walk is added to its figure.
  size_t Measure(Env& env) {
    const size_t heap = js::GetGCHeapUsageForObjectZone(env.global);
    const auto now = SteadyClock::now();
    const bool never = env.walked_at == SteadyClock::time_point{};
    const bool grew = unmeasured_ > 0 || walked_in_call_ || heap > env.walked_heap + kRewalkGrowth;
    const bool walk = never || (grew && now - env.walked_at >= kWalkInterval) ||
                      now - env.walked_at >= kRewalkEvery;
    if (!walk) {
      env.bytes = std::max(heap, env.walked + heap - env.walked_heap);
      return env.bytes;
    }
    JSAutoRealm realm(cx_, env.global);
    JS::RootedObject global(cx_, env.global);
    const size_t walked = WalkZone(cx_, global).value_or(0);
    const size_t after = js::GetGCHeapUsageForObjectZone(env.global);
    env.walked = std::max(after, walked);
    env.walked_heap = after;
    env.walked_at = now;
    env.bytes = env.walked;
    return env.bytes;
  }

  // Drops an environment and collects its zone at once, so that its memory
  // goes back before the next call.
  void DropEnv(uint64_t env_id) {
    auto it = envs_.find(env_id);
    if (it == envs_.end()) return;
    JS::Zone* zone = JS::GetObjectZone(it->second->global);
    envs_.erase(it);
    JS::PrepareZoneForGC(cx_, zone);
    JS::NonIncrementalGC(cx_, JS::GCOptions::Shrink, JS::GCReason::API);
  }

  std::optional<ResponseError> RunScript(Env& env, Task& task) {
    JSAutoRealm realm(cx_, env.global);
    JS::RootedValue handler(cx_);
    auto failed = Bounded(env, task.ctx, [&] {
      JS::CompileOptions options(cx_);
      options.setFileAndLine("script.js", 1);
      JS::SourceText<mozilla::Utf8Unit> src;
      if (!src.init(cx_, task.script.data(), task.script.size(), JS::SourceOwnership::Borrowed)) {
        return false;
      }
      JS::RootedValue rval(cx_);
      // The global `handler` may be a getter: it is read within the limits.
      return JS::Evaluate(cx_, options, src, &rval) && SettleJobs(nullptr) &&
             JS_GetProperty(cx_, env.global, "handler", &handler);
    });
    if (failed) return Failure(task.ctx, kCodeScriptRun, *failed);
    if (!handler.isObject() || !JS::IsCallable(&handler.toObject())) {
      return service::New400Response(kCodeNoHandler, "%s", kHandlerNotFound);
    }
    env.handler = handler;
    env.script = task.script;
    return std::nullopt;
  }

  Result<Env*> Build(Task& task) {
    auto env = std::make_unique<Env>(cx_);
    env->md5 = task.md5;
    env->global = NewGlobal(cx_);
    if (!env->global) return Fail(kCodeStateSetup, TakeException(cx_));
    {
      JSAutoRealm realm(cx_, env->global);
      if (!JS::InitRealmStandardClasses(cx_) || !DefineHostObjects(env->global)) {
        return Fail(kCodeStateSetup, TakeException(cx_));
      }
      JS::RootedObject state(cx_, JS_NewPlainObject(cx_));
      if (!state || !JS_DefineProperty(cx_, env->global, "_state", state, JSPROP_ENUMERATE)) {
        return Fail(kCodeStateSetup, TakeException(cx_));
      }
      for (auto& [name, stencil] : stencils_) {
        JS::CompileOptions options(cx_);
        options.setFileAndLine(name.c_str(), 1);
        options.setForceFullParse();
        JS::InstantiateOptions inst(options);
        auto failed = Bounded(*env, task.ctx, [&] {
          JS::RootedScript script(cx_, JS::InstantiateGlobalStencil(cx_, inst, stencil.get()));
          JS::RootedValue rval(cx_);
          return script && JS_ExecuteScript(cx_, script, &rval);
        });
        if (failed) return Failure(task.ctx, kCodeLibraries, "run " + name + ": " + *failed);
      }
      if (!SetAliases(*env)) return Fail(kCodeLibraries, TakeException(cx_));
    }
    if (auto err = RunScript(*env, task); err) return std::move(*err);
    Env* raw = env.get();
    envs_[task.env_id] = std::move(env);
    return raw;
  }

  bool DefineHostObjects(JS::HandleObject global) {
    JS::RootedObject console(cx_, JS_NewPlainObject(cx_));
    if (!console) return false;
    for (const char* name : {"log", "info", "warn", "error", "debug", "trace"}) {
      if (!JS_DefineFunction(cx_, console, name, ConsoleLog, 0, JSPROP_ENUMERATE)) return false;
    }
    JS::RootedObject apilib(cx_, JS_NewPlainObject(cx_));
    return apilib && JS_DefineFunction(cx_, apilib, "SleepMill", SleepMill, 1, JSPROP_ENUMERATE) &&
           JS_DefineProperty(cx_, global, "console", console, JSPROP_ENUMERATE) &&
           JS_DefineProperty(cx_, global, "apilib", apilib, JSPROP_ENUMERATE) &&
           JS_DefineFunction(cx_, global, "require", Require, 1, JSPROP_ENUMERATE);
  }

  bool SetAliases(Env& env) {
    JS::RootedObject modules(cx_, JS_NewPlainObject(cx_));
    if (!modules) return false;
    JS::RootedValue v(cx_);
    for (const auto& lib : kLibraries) {
      if (!JS_GetProperty(cx_, env.global, lib.global, &v) ||
          !JS_DefineProperty(cx_, modules, lib.module, v, JSPROP_ENUMERATE)) {
        return false;
      }
    }
    for (const auto& [alias, name] : kAliases) {
      if (!JS_GetProperty(cx_, env.global, name, &v) ||
          !JS_DefineProperty(cx_, env.global, alias, v, JSPROP_ENUMERATE)) {
        return false;
      }
    }
    // The bundle sets `Buffer` to the module; scripts use its Buffer class.
    JS::RootedObject module(cx_);
    if (!JS_GetProperty(cx_, env.global, "Buffer", &v) || !v.isObject()) return false;
    module = &v.toObject();
    if (!JS_GetProperty(cx_, module, "Buffer", &v) ||
        !JS_SetProperty(cx_, env.global, "Buffer", v)) {
      return false;
    }
    env.modules = modules;
    return true;
  }

  static size_t MallocSize(const void* p) { return malloc_usable_size(const_cast<void*>(p)); }

  // What the things of `global`'s zone measure, their memory outside the
  // engine heap included. Things still in the nursery (with the buffers they
  // own) are not walked, so the zone is collected first, which moves the
  // live ones out; none when the walk fails.
  static std::optional<size_t> WalkZone(JSContext* cx, JS::HandleObject global) {
    JS::PrepareZoneForGC(cx, JS::GetObjectZone(global));
    JS::NonIncrementalGC(cx, JS::GCOptions::Normal, JS::GCReason::API);
    JS::TabSizes sizes;
    if (!JS::AddSizeOfTab(cx, global, MallocSize, nullptr, &sizes)) return std::nullopt;
    return sizes.objects_ + sizes.strings_ + sizes.private_ + sizes.other_;
  }

  static bool OnInterrupt(JSContext* cx) {
    ScriptThread* t = tls_thread;
    if (!t || !t->current_) return true;
    // Already stopped by a refused allocation or the caller.
    if (t->stop_ != StopReason::kNone) return false;
    auto now = SteadyClock::now();
    if (now >= t->deadline_) {
      t->stop_ = t->caller_deadline_ ? StopReason::kCaller : StopReason::kTime;
      return false;
    }
    if (t->call_ctx_->Cancelled()) {
      t->stop_ = StopReason::kCaller;
      return false;
    }
    t->heap_ = js::GetGCHeapUsageForObjectZone(t->current_->global);
    if (t->heap_ > t->memory_bytes_) {
      t->stop_ = StopReason::kMemory;
      return false;
    }
    // What the environment's things hold outside the engine heap (text of
    // long strings, array buffer contents, object slots) is only had by
    // walking the zone, so that is done less often.
    if (now >= t->next_walk_) {
      JS::RootedObject global(cx, t->current_->global);
      if (auto walked = WalkZone(cx, global)) {
        t->walked_ = *walked;
        t->walked_in_call_ = true;
        t->unmeasured_ = 0;
      }
      if (t->walked_ > t->memory_bytes_) {
        t->stop_ = StopReason::kMemory;
        return false;
      }
      // The next walk after at least ten times this one's length.
      t->next_walk_ = SteadyClock::now() + std::max<SteadyClock::duration>(
                                               kWalkInterval, (SteadyClock::now() - now) * 10);
    }
    return true;
  }

 public:
  // Asked by the engine's allocator on every thread. A large allocation made
  // for a running call is refused when it would take the environment past
  // its limit, so that one step (`new ArrayBuffer(2 **31)`, flattening a
  // long string) cannot take the memory before a check sees it; the call is
  // then stopped. Not while the collector runs: it cannot fail safely.
  static bool RefuseAllocation(size_t n) {
    if (n < kCheckedAllocation) return false;
    ScriptThread* t = tls_thread;
    if (!t || !t->current_ || JS::RuntimeHeapIsBusy()) return false;
    const size_t limit = t->memory_bytes_;
    const size_t used = std::max(t->heap_, t->walked_);
    if (t->stop_ == StopReason::kNone && n <= limit && used <= limit - n) {
      // Frees are not seen here, so what was handed out since the last walk
      // only brings the next walk forward.
      t->unmeasured_ += n;
      if (used + t->unmeasured_ > limit) {
        t->next_walk_ = {};
        JS_RequestInterruptCallback(t->cx_);
      }
      return false;
    }
    if (t->stop_ == StopReason::kNone) t->stop_ = StopReason::kMemory;
    JS_RequestInterruptCallback(t->cx_);
    return true;
  }

 private:
  static bool ConsoleLog(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    ScriptThread* t = tls_thread;
    if (t && t->current_ && service::logger::Enabled(service::logger::Level::kDebug)) {
      std::string line;
      JS::RootedValue v(cx);
      for (unsigned i = 0; i < args.length() && line.size() < kMaxConsoleLine; ++i) {
        if (i) line += ' ';
        v = args[i];
        line += v.isObject() ? JsonText(cx, v) : ValueText(cx, v);
      }
      // At a character boundary; a single value already cut keeps its mark.
      CutText(line, kMaxConsoleLine + kTruncatedMark.size());
      t->log_.Debugf("%s", line);
    }
    args.rval().setUndefined();
    return true;
  }

  static bool SleepMill(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    double ms = 0;
    if (args.length() > 0 && !JS::ToNumber(cx, args[0], &ms)) return false;
    args.rval().setUndefined();
    ScriptThread* t = tls_thread;
    if (!t || !std::isfinite(ms) || ms <= 0) return true;
    auto want = SteadyClock::now() +
                std::chrono::microseconds(static_cast<int64_t>(std::min(ms, 1e12) * 1000));
    Wake& wake = *t->wake_;
    std::unique_lock lk(wake.mu);
    // Woken early by shutdown and by the caller's cancellation.
    wake.cv.wait_until(lk, std::min(want, t->deadline_), [&] { return wake.Woken(); });
    if (wake.stopping) {
      t->stop_ = StopReason::kTime;
      return false;
    }
    if (wake.Woken()) {
      t->stop_ = StopReason::kCaller;
      return false;
    }
    if (SteadyClock::now() < want) {
      t->stop_ = t->caller_deadline_ ? StopReason::kCaller : StopReason::kTime;
      return false;
    }
    return true;
  }

  static bool Require(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    ScriptThread* t = tls_thread;
    std::string name = args.length() > 0 ? ValueText(cx, args[0]) : std::string();
    if (t && t->current_ && t->current_->modules) {
      bool found = false;
      JS::RootedObject modules(cx, t->current_->modules);
      if (!JS_HasOwnProperty(cx, modules, name.c_str(), &found)) return false;
      if (found && name.find('\0') == std::string::npos) {
        return JS_GetProperty(cx, modules, name.c_str(), args.rval());
      }
    }
    JS_ReportErrorUTF8(cx, "require: module \"%s\" is not available in scripts", name.c_str());
    return false;
  }

 public:
  // Interrupts running calls every kWatchInterval so that they meet their
  // limits; idle while no call runs.
  class Watchdog {
   public:
    static Watchdog& Instance() {
      static Watchdog* w = new Watchdog();  // lives as long as the process
      return *w;
    }
    void Add(ScriptThread* t) {
      std::lock_guard lk(mu_);
      threads_.push_back(t);
    }
    void Remove(ScriptThread* t) {
      std::lock_guard lk(mu_);
      threads_.erase(std::remove(threads_.begin(), threads_.end(), t), threads_.end());
    }
    // Called after the caller's running flag is set.
    void Wake() {
      if (active_.load()) return;
      {
        std::lock_guard lk(mu_);
        active_ = true;
      }
      cv_.notify_one();
    }

   private:
    Watchdog() {
      std::thread([this] { Loop(); }).detach();
    }
    void Loop() {
      std::unique_lock lk(mu_);
      for (;;) {
        cv_.wait(lk, [&] { return active_.load(); });
        cv_.wait_for(lk, kWatchInterval);
        bool any = false;
        for (ScriptThread* t : threads_) any = t->Poke() || any;
        if (any) continue;
        // Either a call that starts now sees the flag down and wakes us, or
        // this second look sees it running.
        active_.store(false);
        for (ScriptThread* t : threads_) {
          if (t->running_.load()) {
            active_.store(true);
            break;
          }
        }
      }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::atomic<bool> active_{false};
    std::vector<ScriptThread*> threads_;
  };

 private:
  const std::vector<std::pair<std::string, std::vector<uint8_t>>>& encoded_;
  const std::chrono::milliseconds timeout_;
  const size_t memory_bytes_;
  const AfterCall after_call_;
  const std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Task>> queue_;
  bool stopping_ = false;
  std::thread thread_;

  // Owned by the script thread.
  JSContext* cx_ = nullptr;
  std::unique_ptr<Jobs> jobs_;
  std::vector<std::pair<std::string, RefPtr<JS::Stencil>>> stencils_;
  std::unordered_map<uint64_t, std::unique_ptr<Env>> envs_;
  Env* current_ = nullptr;
  const service::Context* call_ctx_ = nullptr;  // the running call's
  uint64_t calls_ = 0;
  service::logger::Entry log_;
  StopReason stop_ = StopReason::kNone;
  SteadyClock::time_point deadline_{};
  bool caller_deadline_ = false;  // deadline_ is the caller's, not the time limit
  SteadyClock::time_point next_walk_{};
  // The running call's environment as last measured: its share of the engine
  // heap, the last walk's total, and large allocations made since that walk.
  size_t heap_ = 0;
  size_t walked_ = 0;
  bool walked_in_call_ = false;
  size_t unmeasured_ = 0;
  std::atomic<bool> running_{false};
};

// --- the engine's allocator -------------------------------------------------

// The engine allocates through the C library's malloc, calloc and realloc.
// Its calls to them are sent here (its relocation slots for them are
// rewritten once), so that a large allocation for a running call is weighed
// against the call's memory limit before it is made.
void* GuardedMalloc(size_t n) {
  return ScriptThread::RefuseAllocation(n) ? nullptr : std::malloc(n);
}

void* GuardedCalloc(size_t count, size_t size) {
  size_t n = 0;
  if (!__builtin_mul_overflow(count, size, &n) && ScriptThread::RefuseAllocation(n)) {
    return nullptr;
  }
  return std::calloc(count, size);
}

void* GuardedRealloc(void* p, size_t n) {
  return ScriptThread::RefuseAllocation(n) ? nullptr : std::realloc(p, n);
}

#if defined(__x86_64__)
constexpr uint32_t kRelJumpSlot = R_X86_64_JUMP_SLOT;
constexpr uint32_t kRelGlobDat = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr uint32_t kRelJumpSlot = R_AARCH64_JUMP_SLOT;
constexpr uint32_t kRelGlobDat = R_AARCH64_GLOB_DAT;
#endif

// Rewrites the engine library's slots for malloc, calloc and realloc; the
// number rewritten, 0 when the library or its slots are not found.
size_t GuardEngineAllocator() {
#if defined(__x86_64__) || defined(__aarch64__)
  struct Search {
    size_t patched = 0;
  } search;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        if (!info->dlpi_name || !std::strstr(info->dlpi_name, "libmozjs-")) return 0;
        const ElfW(Addr) base = info->dlpi_addr;
        const ElfW(Dyn)* dyn = nullptr;
        const ElfW(Phdr)* relro = nullptr;
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_DYNAMIC) {
            dyn = reinterpret_cast<const ElfW(Dyn)*>(base + info->dlpi_phdr[i].p_vaddr);
          } else if (info->dlpi_phdr[i].p_type == PT_GNU_RELRO) {
            relro = &info->dlpi_phdr[i];
          }
        }
        if (!dyn) return 1;
        // The loader may or may not have made these addresses absolute.
        auto at = [base](ElfW(Addr) p) { return p < base ? base + p : p; };
        const ElfW(Sym)* symtab = nullptr;
        const char* strtab = nullptr;
        const ElfW(Rela) * tables[2] = {nullptr, nullptr};
        size_t sizes[2] = {0, 0};
        bool rela_plt = true;
        for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
          switch (d->d_tag) {
            case DT_SYMTAB:
              symtab = reinterpret_cast<const ElfW(Sym)*>(at(d->d_un.d_ptr));
              break;
            case DT_STRTAB:
              strtab = reinterpret_cast<const char*>(at(d->d_un.d_ptr));
              break;
            case DT_JMPREL:
              tables[0] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr));
              break;
            case DT_PLTRELSZ:
              sizes[0] = d->d_un.d_val;
              break;
            case DT_PLTREL:
              rela_plt = d->d_un.d_val == DT_RELA;
              break;
            case DT_RELA:
              tables[1] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr));
              break;
            case DT_RELASZ:
              sizes[1] = d->d_un.d_val;
              break;
          }
        }
        if (!symtab || !strtab || !rela_plt) return 1;
        const long page = sysconf(_SC_PAGESIZE);
        auto* found = static_cast<Search*>(data);
        for (int t = 0; t < 2; ++t) {
          if (!tables[t]) continue;
          for (size_t i = 0; i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
            const ElfW(Rela)& r = tables[t][i];
            const auto type = ELF64_R_TYPE(r.r_info);
            if (type != kRelJumpSlot && type != kRelGlobDat) continue;
            const char* name = strtab + symtab[ELF64_R_SYM(r.r_info)].st_name;
            void* to = nullptr;
            if (std::strcmp(name, "malloc") == 0) {
              to = reinterpret_cast<void*>(&GuardedMalloc);
            } else if (std::strcmp(name, "calloc") == 0) {
              to = reinterpret_cast<void*>(&GuardedCalloc);
            } else if (std::strcmp(name, "realloc") == 0) {
              to = reinterpret_cast<void*>(&GuardedRealloc);
            } else {
              continue;
            }
            auto* slot = reinterpret_cast<void**>(base + r.r_offset);
            auto addr = reinterpret_cast<uintptr_t>(slot);
            void* first = reinterpret_cast<void*>(addr & ~static_cast<uintptr_t>(page - 1));
            if (mprotect(first, page, PROT_READ | PROT_WRITE) != 0) continue;
            __atomic_store_n(slot, to, __ATOMIC_RELEASE);
            const bool read_only = relro && addr >= base + relro->p_vaddr &&
                                   addr < base + relro->p_vaddr + relro->p_memsz;
            if (read_only) mprotect(first, page, PROT_READ);
            ++found->patched;
          }
        }
        return 1;
      },
      &search);
  return search.patched;
#else
  return 0;
#endif
}

// Compiles the bundles to stencils and encodes them, on a thread of its own
// (a thread holds at most one engine context). Script threads decode them.
Result<std::vector<std::pair<std::string, std::vector<uint8_t>>>> CompileBundles(
    const std::vector<Bundle>& bundles) {
  Result<std::vector<std::pair<std::string, std::vector<uint8_t>>>> result =
      service::InternalError("script engine: not initialised");
  std::thread([&] {
    JSContext* cx = JS_NewContext(kRuntimeHeapLimit);
    if (!cx || !JS::InitSelfHostedCode(cx)) {
      result = service::InternalError("script engine: cannot create a context");
      if (cx) JS_DestroyContext(cx);
      return;
    }
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    {
      JS::RootedObject global(cx, NewGlobal(cx));
      JSAutoRealm realm(cx, global);
      for (const auto& b : bundles) {
        if (b.text.empty()) {
          result = service::InternalError(service::Sprintf("read %s err,%s", b.name, "empty file"));
          break;
        }
        JS::CompileOptions options(cx);
        options.setFileAndLine(b.name.c_str(), 1);
        // Every function compiled now: a lazy one would be parsed again in
        // each environment that calls it.
        options.setForceFullParse();
        JS::SourceText<mozilla::Utf8Unit> src;
        RefPtr<JS::Stencil> stencil;
        if (src.init(cx, b.text.data(), b.text.size(), JS::SourceOwnership::Borrowed)) {
          stencil = JS::CompileGlobalScriptToStencil(cx, options, src);
        }
        if (!stencil) {
          result = service::InternalError(
              service::Sprintf("compile %s err,%s", b.name, TakeException(cx)));
          break;
        }
        JS::TranscodeBuffer buf;
        if (JS::EncodeStencil(cx, stencil, buf) != JS::TranscodeResult::Ok) {
          result = service::InternalError(
              service::Sprintf("compile %s err,%s", b.name, "cannot encode the compiled script"));
          break;
        }
        out.emplace_back(b.name, std::vector<uint8_t>(buf.begin(), buf.end()));
      }
    }
    JS_DestroyContext(cx);
    if (out.size() == bundles.size()) result = std::move(out);
  }).join();
  return result;
}

}  // namespace

// --- the runner ------------------------------------------------------------

struct Runner::Impl {
  struct Entry {
    uint64_t env_id;
    size_t thread;
    SteadyClock::time_point last_use;
    size_t bytes = 0;  // as measured after its last call; 0 before the first
    std::list<std::string>::iterator lru;
  };
  using Cache = std::unordered_map<std::string, Entry>;

  Options options;
  size_t cache_bytes = 0;  // options.cache_memory_mib in bytes
  std::vector<std::pair<std::string, std::vector<uint8_t>>> encoded;
  std::vector<std::unique_ptr<ScriptThread>> threads;

  mutable std::mutex mu;
  Cache cache;
  std::list<std::string> lru;  // keys, the most recently used first
  size_t total_bytes = 0;      // the sum of the entries' bytes
  // A new environment's size as last measured: room is made for it before
  // it is built.
  size_t fresh_bytes = 0;
  std::vector<size_t> envs_per_thread;
  uint64_t next_env = 1;

  // Counted into when Options::metrics is set.
  struct Counts {
    std::shared_ptr<service::metrics::CounterFamily> call_family;
    std::shared_ptr<service::metrics::HistogramFamily> duration_family;
    std::shared_ptr<service::metrics::GaugeFamily> environment_family;
    std::array<service::metrics::Counter*, 4> calls{};  // by CallResult
    service::metrics::Histogram* duration = nullptr;
    service::metrics::Gauge* environments = nullptr;

    explicit Counts(service::metrics::Registry& registry) {
      call_family = registry.Counter(
          "driver_script_calls_total",
          "Script calls answered, by outcome: ok, error, time_limit or memory_limit.", {"outcome"});
      for (size_t i = 0; i < calls.size(); ++i)
        calls[i] = &call_family->With({kCallResultNames[i]});
      duration_family = registry.Histogram(
          "driver_script_call_duration_seconds",
          "Time from a script call to its answer, the wait for its script thread included.", {},
          CallBuckets());
      duration = &duration_family->Get();
      environment_family =
          registry.Gauge("driver_script_environments", "Script environments cached now.");
      environments = &environment_family->Get();
    }
  };
  std::optional<Counts> counts;

  std::mutex purge_mu;
  std::condition_variable purge_cv;
  bool stopping = false;
  std::thread purger;

  SteadyClock::time_point Now() const { return options.now ? options.now() : SteadyClock::now(); }

  // Call, timed and counted.
  Result<json> Counted(const service::Context& ctx, const std::string& scope,
                       const std::string& script, std::vector<json> args);
  Result<json> Call(const service::Context& ctx, const std::string& scope,
                    const std::string& script, std::vector<json> args, StopReason* stop);

  // mu held. The script thread drops the environment after the tasks queued
  // for it before this one.
  void DropLocked(Cache::iterator it) {
    auto task = std::make_unique<Task>();
    task->kind = Task::Kind::kDrop;
    task->env_id = it->second.env_id;
    threads[it->second.thread]->Post(std::move(task));
    ForgetLocked(it);
  }

  // mu held.
  void ForgetLocked(Cache::iterator it) {
    --envs_per_thread[it->second.thread];
    total_bytes -= it->second.bytes;
    lru.erase(it->second.lru);
    cache.erase(it);
    if (counts) counts->environments->Set(static_cast<double>(cache.size()));
  }

  // mu held. Drops the least recently used environments, never `keep`, while
  // `over` says the cache is past its bounds.
  template <class Over>
  void EvictLocked(const std::string* keep, Over over) {
    while (!lru.empty() && over()) {
      auto victim = std::prev(lru.end());
      if (keep && *victim == *keep) {
        if (victim == lru.begin()) return;
        --victim;
      }
      DropLocked(cache.find(*victim));
    }
  }

  // Called by a script thread after each call with the size of the
  // environment it ran in (none when it is gone). False when the cache no
  // longer holds that environment: it was dropped or replaced meanwhile.
  bool AfterCall(const std::string& key, uint64_t env_id, std::optional<size_t> bytes) {
    std::lock_guard lk(mu);
    auto it = cache.find(key);
    if (it == cache.end() || it->second.env_id != env_id) return false;
    if (!bytes) {
      ForgetLocked(it);
      return false;
    }
    if (it->second.bytes == 0) fresh_bytes = *bytes;
    total_bytes = total_bytes - it->second.bytes + *bytes;
    it->second.bytes = *bytes;
    // The environment that just ran stays even when it alone is past the
    // bound (it cannot be: a call is stopped at its own, lower, limit).
    EvictLocked(&key, [&] { return total_bytes > cache_bytes; });
    return true;
  }

  // mu held. The thread with the fewest environments, then the shortest queue.
  size_t PickThreadLocked() const {
    size_t best = 0;
    for (size_t i = 1; i < threads.size(); ++i) {
      if (envs_per_thread[i] < envs_per_thread[best] ||
          (envs_per_thread[i] == envs_per_thread[best] &&
           threads[i]->Queued() < threads[best]->Queued())) {
        best = i;
      }
    }
    return best;
  }

  void Purge() {
    std::lock_guard lk(mu);
    auto now = Now();
    for (auto it = cache.begin(); it != cache.end();) {
      auto next = std::next(it);
      if (now - it->second.last_use >= options.ttl) DropLocked(it);
      it = next;
    }
  }

  ~Impl() {
    {
      std::lock_guard lk(purge_mu);
      stopping = true;
    }
    purge_cv.notify_all();
    if (purger.joinable()) purger.join();
    for (auto& t : threads) {
      ScriptThread::Watchdog::Instance().Remove(t.get());
      t->Stop();
    }
    if (counts) counts->environments->Set(0);
  }
};

Runner::Runner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runner::~Runner() = default;

Result<std::unique_ptr<Runner>> Runner::New(Options options, std::vector<Bundle> bundles) {
  if (options.threads == 0) options.threads = 1;
  if (options.timeout.count() <= 0) options.timeout = std::chrono::milliseconds(1000);
  if (options.memory_mib == 0) options.memory_mib = 64;
  if (options.max_environments == 0) options.max_environments = 256;
  if (options.cache_memory_mib == 0) options.cache_memory_mib = 256;
  options.cache_memory_mib = std::max(options.cache_memory_mib, options.memory_mib);
  if (!InitEngine()) return service::InternalError("script engine: initialisation failed");
  static const size_t guarded = GuardEngineAllocator();
  if (guarded == 0) {
    static std::once_flag warned;
    std::call_once(warned, [] {
      service::logger::Warnf(
          "script engine: its allocations cannot be watched; a single large allocation "
          "is only seen by the periodic memory checks");
    });
  }

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (const auto& registry = impl->options.metrics) impl->counts.emplace(*registry);
  impl->cache_bytes = impl->options.cache_memory_mib << 20;
  auto encoded = CompileBundles(bundles);
  if (!encoded.ok()) return std::move(encoded).error();
  impl->encoded = std::move(encoded).value();

  Impl* raw = impl.get();
  for (size_t i = 0; i < impl->options.threads; ++i) {
    // The threads stop before the cache goes (~Impl).
    auto t = std::make_unique<ScriptThread>(
        impl->encoded, impl->options.timeout, impl->options.memory_mib << 20,
        [raw](const std::string& key, uint64_t env_id, std::optional<size_t> bytes) {
          return raw->AfterCall(key, env_id, bytes);
        });
    if (auto st = t->Start(); !st.ok()) return st.error();
    ScriptThread::Watchdog::Instance().Add(t.get());
    impl->threads.push_back(std::move(t));
  }
  impl->envs_per_thread.assign(impl->threads.size(), 0);

  impl->purger = std::thread([raw] {
    std::unique_lock lk(raw->purge_mu);
    while (!raw->purge_cv.wait_for(lk, raw->options.purge_every, [&] { return raw->stopping; })) {
      lk.unlock();
      raw->Purge();
      lk.lock();
    }
  });
  return std::unique_ptr<Runner>(new Runner(std::move(impl)));
}

Result<json> Runner::Eval(const service::Context& ctx, const std::string& scope,
                          const std::string& script, const json& value) {
  return impl_->Counted(ctx, scope, script, std::vector<json>{value});
}

Result<json> Runner::Run(const service::Context& ctx, const std::string& scope,
                         const std::string& script, const std::vector<json>& args) {
  return impl_->Counted(ctx, scope, script, args);
}

Result<json> Runner::Eval(const service::Context& ctx, const std::string& script,
                          const json& value) {
  return impl_->Counted(ctx, std::string(), script, std::vector<json>{value});
}

Result<json> Runner::Run(const service::Context& ctx, const std::string& script,
                         const std::vector<json>& args) {
  return impl_->Counted(ctx, std::string(), script, args);
}

// The task takes its own copies of the script and arguments.
Result<json> Runner::Impl::Call(const service::Context& ctx, const std::string& scope,
                                const std::string& script, std::vector<json> args,
                                StopReason* stop) {
  Impl& im = *this;
  if (ctx.Done()) return ContextError(ctx);
  std::string md5 = Md5Hex(script);
  // The digest has a fixed length, so the key tells every scope apart.
  std::string key = md5 + scope;

  auto reply = std::make_shared<Reply>();
  auto task = std::make_unique<Task>();
  task->md5 = std::move(md5);
  task->script = script;
  task->args = std::move(args);
  task->ctx = ctx;
  task->reply = reply;
  {
    std::lock_guard lk(im.mu);
    auto now = im.Now();
    auto it = im.cache.find(key);
    if (it != im.cache.end() && now - it->second.last_use >= im.options.ttl) {
      im.DropLocked(it);
      it = im.cache.end();
    }
    if (it == im.cache.end()) {
      im.EvictLocked(nullptr, [&] {
        return im.cache.size() >= im.options.max_environments ||
               im.total_bytes + im.fresh_bytes > im.cache_bytes;
      });
      size_t t = im.PickThreadLocked();
      im.lru.push_front(key);
      it = im.cache.emplace(key, Impl::Entry{im.next_env++, t, now, 0, im.lru.begin()}).first;
      ++im.envs_per_thread[t];
      if (im.counts) im.counts->environments->Set(static_cast<double>(im.cache.size()));
    } else {
      im.lru.splice(im.lru.begin(), im.lru, it->second.lru);
    }
    it->second.last_use = now;
    task->env_id = it->second.env_id;
    task->key = std::move(key);
    // Posted under the lock: a drop of this environment comes after the call
    // in its thread's queue, never before it.
    im.threads[it->second.thread]->Post(std::move(task));
  }

  // Waits for the answer or the end of the caller's context, whichever is
  // first; the script thread stops the call at the same deadline.
  const auto& cancel = ctx.CancelSource();
  uint64_t subscription = 0;
  if (cancel) {
    subscription = cancel->Subscribe([reply] {
      {
        std::lock_guard lk(reply->mu);
        reply->cancelled = true;
      }
      reply->cv.notify_all();
    });
  }
  std::optional<Outcome> out;
  {
    std::unique_lock lk(reply->mu);
    auto answered = [&] { return reply->outcome.has_value() || reply->cancelled; };
    if (ctx.Deadline()) {
      reply->cv.wait_until(lk, *ctx.Deadline(), answered);
    } else {
      reply->cv.wait(lk, answered);
    }
    out = std::move(reply->outcome);
  }
  if (subscription != 0) cancel->Unsubscribe(subscription);
  if (!out) return ContextError(ctx);
  *stop = out->stop;
  if (out->err) return std::move(*out->err);
  return std::move(out->value);
}

Result<json> Runner::Impl::Counted(const service::Context& ctx, const std::string& scope,
                                   const std::string& script, std::vector<json> args) {
  if (!counts) {
    StopReason stop = StopReason::kNone;
    return Call(ctx, scope, script, std::move(args), &stop);
  }
  const auto start = SteadyClock::now();
  StopReason stop = StopReason::kNone;
  auto got = Call(ctx, scope, script, std::move(args), &stop);
  counts->duration->Observe(std::chrono::duration<double>(SteadyClock::now() - start).count());
  CallResult result = CallResult::kOk;
  if (!got.ok()) {
    result = stop == StopReason::kTime     ? CallResult::kTimeLimit
             : stop == StopReason::kMemory ? CallResult::kMemoryLimit
                                           : CallResult::kError;
  }
  counts->calls[static_cast<size_t>(result)]->Inc();
  return got;
}

void Runner::Purge() { impl_->Purge(); }

size_t Runner::Environments() const {
  std::lock_guard lk(impl_->mu);
  return impl_->cache.size();
}

size_t Runner::EnvironmentBytes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->total_bytes;
}

}  // namespace scripting
