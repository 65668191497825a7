/*
 * Exercises the reading of request values and the writing of answers on contexts built in memory,
 * with no server or socket. Each test makes a request, passes its context to the functions under
 * test, then inspects the returned value or the recorded Response(). Paged answers need one more
 * step: ResJSONPages only stores a producer, so the test runs that producer itself with a
 * collecting writer and compares the joined pieces with the expected text.
 */
#include "service/response/response.h"

#include <gtest/gtest.h>

#include "service/compress/compress.h"

namespace service::response {
namespace {

using service::server::HttpContext;
using service::server::HttpRequest;

HttpContext Make(std::string method, std::vector<std::pair<std::string, std::string>> headers,
                 std::string query = {}, std::string body = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.path = "/driver/x";
  r.raw_query = std::move(query);
  r.body = std::move(body);
  r.remote_ip = "10.0.0.9";
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return HttpContext(std::move(r), Context());
}

TEST(RequestValuesTest, ProjectTokenTypeAndIP) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    std::string project, token, type;
  };
  // In the third row the query is percent-decoded first, so "Bearer%20abc" becomes "Bearer abc"
  // and loses its prefix to give "abc". The second row sets both header and parameter to show that
  // the header wins.
  const Case cases[] = {
      {{}, "", "default", "", "user"},
      {{{"x-request-project", "p1"}}, "x-request-project=p2", "p1", "", "user"},
      {{}, "x-request-project=p2&token=Bearer%20abc", "p2", "abc", "user"},
      {{}, "token=plain", "default", "plain", "user"},
      {{{"Authorization", "Bearer tok"}, {"Request-Type", "service"}},
       "",
       "default",
       "tok",
       "service"},
      // A header without "Bearer " yields no token, and the parameter is not consulted.
      {{{"Authorization", "tok"}}, "token=other", "default", "", "user"},
  };
  for (const auto& c : cases) {
    auto ctx = Make("GET", c.headers, c.query);
    EXPECT_EQ(GetProjectID(ctx), c.project);
    EXPECT_EQ(GetToken(ctx), c.token);
    EXPECT_EQ(GetRequestType(ctx), c.type);
    EXPECT_EQ(GetClientIP(ctx), "10.0.0.9");
  }
}

TEST(ParseJSONTest, ApostrophesAndErrors) {
  // Apostrophes sit at three depths: an object's value, an array element and an object inside the
  // array. The number is there to show that values other than text pass through unchanged.
  auto ok = Make("POST", {}, "", R"({"name":"it's","list":["a'b",{"k":"'"}],"n":1})");
  nlohmann::json v;
  ASSERT_TRUE(ParseJSONValue(ok, &v).ok());
  EXPECT_EQ(v["name"], "itu+0027s");
  EXPECT_EQ(v["list"][0], "au+0027b");
  EXPECT_EQ(v["list"][1]["k"], "u+0027");
  EXPECT_EQ(v["n"], 1);

  for (std::string body : {"", "{", "not json"}) {
    auto bad = Make("POST", {}, "", body);
    auto st = ParseJSONValue(bad, &v);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().StatusCode, 400);
    EXPECT_EQ(st.error().Code, 100020001);
    // rfind with position 0 can match only at the very start, so this pins the prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(st.error().Message.rfind("解析请求参数发生错误 - ", 0), 0u);
  }
}

TEST(ReadBodyTest, DecodesByContentEncoding) {
  const std::string json = R"({"a":"b"})";
  // The rows share this one stream: sent whole it must decode, while its first 8 bytes end inside
  // the 10-byte gzip header and so must fail as truncated.
  const std::string zipped = *service::compress::Gzip(json);
  struct Case {
    const char* encoding;
    std::string body;
    std::string want;  // the body, or the start of the error text
    bool ok;
  } cases[] = {
      {"", json, json, true},
      {"identity", json, json, true},
      {"GZIP", zipped, json, true},
      {"deflate", zipped, json, true},  // the header tells the stream kind
      {"gzip", json, "read body: inflate: incorrect header check", false},
      {"gzip", zipped.substr(0, 8), "read body: inflate: unexpected end of data", false},
      {"br", json, "read body: unsupported Content-Encoding \"br\"", false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty encoding in a row means that the header is left out, not that it is sent with an
    // empty value.
    if (*c.encoding) headers.push_back({"Content-Encoding", c.encoding});
    auto ctx = Make("POST", headers, "", c.body);
    auto body = ReadBody(ctx);
    // This has to stop the test on a mismatch, because the next line reads either the value or the
    // error depending on c.ok.
    ASSERT_EQ(body.ok(), c.ok) << c.encoding;
    EXPECT_EQ(c.ok ? *body : body.error().Error(), c.want) << c.encoding;
  }
  // A compressed body inflates to at most the server's body limit.
  auto capped = Make("POST", {{"Content-Encoding", "gzip"}}, "", zipped);
  // The JSON text is 9 bytes long, so the limit becomes 8 and the error names that number. Raising
  // it to 9 further down succeeds, which shows that the limit is inclusive.
  capped.Request().body_limit = json.size() - 1;
  auto over = ReadBody(capped);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Error(), "read body: inflate: output exceeds 8 bytes");
  capped.Request().body_limit = json.size();
  EXPECT_TRUE(ReadBody(capped).ok());
  // The inflated copy takes its room from the request's body share.
  struct Share : service::server::BodyShare {
    // Bytes still available. Starting at 0 makes the share refuse the first inflated copy.
    size_t room = 0;
    // All or nothing: a refused request leaves the room as it was, so the test can later set an
    // exact amount and check what remains.
    bool Take(size_t n) override {
      if (n > room) return false;
      room -= n;
      return true;
    }
  };
  auto share = std::make_shared<Share>();
  // The body limit is still the 9 bytes that just passed, so a failure from here on can only come
  // from the share.
  capped.Request().body_share = share;
  auto busy = ReadBody(capped);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().StatusCode, 503);
  nlohmann::json parsed;
  auto no_room = ParseJSONValue(capped, &parsed);
  ASSERT_FALSE(no_room.ok());
  EXPECT_EQ(no_room.error().StatusCode, 503);  // passed on, not a parse error
  // Room for exactly one decoded copy of 9 bytes. The parse must succeed and leave 0, so the
  // inflated size is what gets charged, and a second charge would have been refused.
  share->room = json.size();
  EXPECT_TRUE(ParseJSONValue(capped, &parsed).ok());
  EXPECT_EQ(share->room, 0u);
  // A record parser reads through it: an unreadable body is a parse error.
  auto bad = Make("POST", {{"Content-Encoding", "br"}}, "", json);
  nlohmann::json v;
  auto st = ParseJSONValue(bad, &v);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Code, 100020001);
  EXPECT_EQ(st.error().Message,
            "解析请求参数发生错误 - read body: unsupported Content-Encoding \"br\"");
}

TEST(ResJSONTest, ProjectPlaceholderOnGetOnlyAndApostrophesBack) {
  nlohmann::json value = {{"img", "/files/__project_id__/a.png"}, {"t", "au+0027b <&>"}};
  // The project id holds a quote and angle brackets, so putting it into the text without JSON
  // escaping would break the document or leave raw markup in it.
  auto get = Make("GET", {{"x-request-project", "p\"1</script>"}});
  ResJSON(get, 200, value);
  EXPECT_EQ(get.Response().body,
            R"({"img":"/files/p\"1\u003c/script\u003e/a.png","t":"a'b \u003c\u0026\u003e"})");
  EXPECT_TRUE(get.IsAborted());
  // The any_cast throws unless the remembered body is stored as a std::string, so this fixes the
  // stored type as well as the text.
  auto remembered = std::any_cast<std::string>(*get.Get(kResBodyKey));
  EXPECT_EQ(remembered, get.Response().body);
  // Parsing the answer gives the project id back character for character: the escapes change only
  // how it is written.
  auto parsed = nlohmann::json::parse(get.Response().body);
  EXPECT_EQ(parsed["img"], "/files/p\"1</script>/a.png");

  // The header is set here too, so the placeholder survives because of the method and not for want
  // of a project id.
  auto post = Make("POST", {{"x-request-project", "p1"}});
  ResJSON(post, 200, value);
  EXPECT_NE(post.Response().body.find("__project_id__"), std::string::npos);
  EXPECT_EQ(post.Response().headers.Get("Content-Type").value_or(""),
            "application/json; charset=utf-8");
}

TEST(ResErrorTest, BodiesWithAndWithoutField) {
  auto plain = Make("GET", {});
  ResError(plain, New400Response(130010001, "坏了 %s", "x"));
  EXPECT_EQ(plain.Response().status, 400);
  EXPECT_EQ(nlohmann::json::parse(plain.Response().body),
            nlohmann::json(
                {{"code", 130010001}, {"message", "坏了 x"}, {"field", ""}, {"detail", "坏了 x"}}));

  auto field = Make("GET", {});
  // With a field name given, the message is repeated under that name and the "field" member is
  // gone. Comparing whole objects catches an extra member as well as a missing one.
  ResError(field, NewResponseWithField(400, "name", 7, {}, "重复"));
  EXPECT_EQ(
      nlohmann::json::parse(field.Response().body),
      nlohmann::json({{"code", 7}, {"message", "重复"}, {"detail", "重复"}, {"name", "重复"}}));

  auto other = Make("GET", {});
  ResError(other, std::string("plain failure"));
  EXPECT_EQ(nlohmann::json::parse(other.Response().body),
            nlohmann::json({{"code", 400},
                            {"message", "plain failure"},
                            {"field", ""},
                            {"detail", "plain failure"}}));

  // A wrapped error answers its message, with the cause's text as detail.
  auto wrapped = Make("GET", {});
  // Here message and detail differ, whereas the unwrapped errors above repeat their message as the
  // detail.
  ResError(wrapped,
           WrapResponseWithField(MakeCause("db down"), 500, "", 100030001, {}, "数据库错误"));
  auto body = nlohmann::json::parse(wrapped.Response().body);
  EXPECT_EQ(wrapped.Response().status, 500);
  EXPECT_EQ(body["message"], "数据库错误");
  EXPECT_EQ(body["detail"], "db down");
}

// Collects the pieces of a streamed answer.
class Pieces : public service::server::BodyWriter {
 public:
  // Accepts every piece, so the producer is never cut short by its writer in these tests.
  bool Write(std::string piece) override {
    pieces.push_back(std::move(piece));
    return true;
  }
  std::string Joined() const {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
  }
  std::vector<std::string> pieces;
};

// An array written page by page reads exactly as the same array written
// whole, whatever the pages, with the same text rules; one piece per page.
TEST(ResJSONPagesTest, SameBytesAsTheWholeArray) {
  // Carries the apostrophe text, characters that need escaping and the project placeholder, so
  // each page goes through all the text rules.
  const nlohmann::json a = {{"name", "it u+0027s <a&b>"}, {"p", "__project_id__"}};
  const nlohmann::json b = {{"n", 2}};
  const nlohmann::json c = "c";
  using Pages = std::vector<nlohmann::json>;
  struct Case {
    const char* method;
    Pages pages;  // the first, then what next() gives
  } cases[] = {
      {"GET", {{a, b, c}}},
      {"GET", {{a}, {b, c}}},
      {"GET", {{a}, {b}, {c}}},
      {"POST", {{a, b}, {c}}},
      {"GET", {nlohmann::json::array(), {a, b}, {c}}},
      {"GET", {nlohmann::json::array()}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.method << " " << nlohmann::json(tc.pages).dump());
    nlohmann::json all = nlohmann::json::array();
    // Joins the pages into one array, whose ResJSON answer is the reference for the paged one.
    for (const auto& page : tc.pages) all.insert(all.end(), page.begin(), page.end());
    auto whole = Make(tc.method, {{"x-request-project", "p\"1"}});
    ResJSON(whole, 200, all);

    auto paged = Make(tc.method, {{"x-request-project", "p\"1"}});
    // Counts the pages handed out so far. It starts at 1 because pages[0] is passed directly; with
    // three pages the callback gives pages 1 and 2, then an empty array.
    size_t given = 1;
    // The callback holds references to given and tc and runs only when the producer does, so both
    // must live until the stream call below has returned.
    ResJSONPages(paged, 200, tc.pages[0], [&]() -> Result<nlohmann::json> {
      if (given == tc.pages.size()) return nlohmann::json::array();
      return tc.pages[given++];
    });
    EXPECT_TRUE(paged.IsAborted());
    ASSERT_TRUE(paged.Response().stream);
    EXPECT_EQ(paged.Response().headers.Get("Content-Type"), kContentTypeJSON);
    Pieces out;
    ASSERT_TRUE(paged.Response().stream(out).ok());
    EXPECT_EQ(out.Joined(), whole.Response().body);
    // Allows one write per page and one extra. The first row has a single page of three elements
    // and so may use two writes, which rules out a write per element.
    EXPECT_LE(out.pieces.size(), tc.pages.size() + 1);
  }
}

// A page that fails after the first ends the producer with its error; what
// was written is the array's beginning, unterminated.
TEST(ResJSONPagesTest, FailedPageEndsTheBodyUnfinished) {
  auto c = Make("GET", {});
  // Set by the callback, to show that the error came from asking for a second page.
  bool asked = false;
  ResJSONPages(c, 200, nlohmann::json::array({1, 2}), [&]() -> Result<nlohmann::json> {
    asked = true;
    return New400Response(130040016, "users failed");
  });
  Pieces out;
  auto st = c.Response().stream(out);
  EXPECT_TRUE(asked);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Code, 130040016);
  // The first page is out but the closing bracket is not, so a client cannot mistake the text for
  // a complete array.
  EXPECT_EQ(out.Joined(), "[1,2");
}

}  // namespace
}  // namespace service::response
