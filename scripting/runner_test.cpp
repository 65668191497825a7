/*
 * Runs small scripts through the script runner and checks the JSON value or the error that comes
 * back. Most tests are tables of cases fed to Eval in a loop, with the case name added to failure
 * messages. Many scripts count their own calls in `_state`, so an answer of 1 shows a freshly
 * built environment and a larger one shows a reused environment; the state, limit and cache tests
 * rest on this. The RunnerTest tests share one runner, while the other suites build their own,
 * since they need particular options, library sources, a metrics registry or an empty cache.
 */
#include "scripting/runner.h"

#include <openssl/evp.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/metrics/samples.h"

namespace scripting {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Parent of the contexts the tests derive with a deadline or a cancel. It is passed as it is where
// only the runner's own limits should end a call.
const service::Context kCtx;

// ADD_FAILURE records the error but does not leave the function, and an ASSERT cannot be used here
// because the function returns a value. On failure callers get null, so each test that
// dereferences the runner checks it with ASSERT_NE first.
std::unique_ptr<Runner> MakeRunner(Options options = {}) {
  auto r = Runner::New(std::move(options));
  if (!r.ok()) ADD_FAILURE() << r.error().Error();
  return r.ok() ? std::move(r).value() : nullptr;
}

// Digest computed apart from the scripts, as lowercase hex: 16 MD5 bytes become 32 characters. It
// gives the expected value both for CryptoJS and for the digest that the console log carries.
std::string OpensslMd5(const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  // Two hex digits and the terminating null. The "%02x" format keeps the leading zero, so a byte
  // of 10 becomes "0a"; without it the text would come out too short.
  char hex[3];
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    snprintf(hex, sizeof hex, "%02x", d[i]);
    out += hex;
  }
  return out;
}

// Keeps one runner for the whole suite, so its environments stay cached from one test to the next.
// A test added here must not expect `_state` to be empty for a script text that another test also
// uses.
class RunnerTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the suite's first test. The zone is set before the runner
  // is built, so script threads started by it already find the new zone.
  static void SetUpTestSuite() {
    // The moment case formats in the process zone; pin one away from UTC.
    setenv("TZ", "Asia/Shanghai", 1);
    // localtime_r is not required to read TZ again by itself, so the change is applied explicitly.
    tzset();
    // The static pointer takes over ownership until TearDownTestSuite deletes it. It is null when
    // the runner could not be built, which is why the tests check it.
    runner_ = MakeRunner().release();
  }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
  }
  // Static because GoogleTest makes a new fixture object for each test, while the runner has to
  // outlive them all.
  static Runner* runner_;
};
Runner* RunnerTest::runner_ = nullptr;

// One script, the single argument given to its handler and the result wanted. JSON equality treats
// 50 and 50.0 as the same, so a table of these does not tell integers from doubles; the test on
// integral numbers does that.
struct ValueCase {
  const char* name;
  std::string script;
  json in;
  json want;
};

TEST_F(RunnerTest, HandlerResults) {
  ASSERT_NE(runner_, nullptr);
  // In Shanghai, eight hours ahead of UTC, this moment is 2023-11-15 06:13. The date differs from
  // the UTC one as well as the hour, so formatting in the wrong zone cannot match. The script
  // multiplies by 1000 because moment takes milliseconds.
  std::time_t t0 = 1700000000;  // 2023-11-14T22:13:20Z
  std::tm local{};
  localtime_r(&t0, &local);
  char when[64];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);

  // Some results worth tracing: lodash and `_` each sum 1, 2 and 3 to 6, giving 12; SUM gives 6.5,
  // times ABS(-2) is 13; the four GBK bytes decode to two characters, so their length adds "2" to
  // the text. An undefined member must come back as null, where JSON.stringify would leave the key
  // out.
  const ValueCase cases[] = {
      {"times ten", "function handler(x) { return x * 10 }", 5, 50},
      {"arrow handler", "var handler = x => x * 10", 2.5, 25},
      {"fraction stays", "function handler(x) { return x / 4 }", 3, 0.75},
      {"text", "function handler(s) { return s + '!' }", "温度", "温度!"},
      {"undefined is null", "function handler() {}", 1, nullptr},
      {"null is null", "function handler() { return null }", 1, nullptr},
      {"lists and maps",
       "function handler(v) { return {list: [v.a, true, 'x', {n: v.b.length}], u: undefined} }",
       json{{"a", 1}, {"b", json::array({1, 2, 3})}},
       json{{"list", json::array({1, true, "x", json{{"n", 3}}})}, {"u", nullptr}}},
      {"this is undefined", "function handler() { 'use strict'; return this === undefined }", 0,
       true},
      {"lodash sum", "function handler(v) { return lodash.sum(v) + _.sum(v) }",
       json::array({1, 2, 3}), 12},
      {"moment in the process zone",
       "function handler(s) { return moment(s * 1000).format('YYYY-MM-DD HH:mm') }", t0, when},
      {"CryptoJS MD5", "function handler(v) { return CryptoJS.MD5(v).toString() }", "hello 世界",
       OpensslMd5("hello 世界")},
      {"cryptoJs name", "function handler(v) { return cryptoJs === CryptoJS }", 0, true},
      {"Buffer base64", "function handler(v) { return Buffer.from(v).toString('base64') }", "hello",
       "aGVsbG8="},
      {"formula", "function handler(v) { return formulajs.SUM(v) * formulajsformulajs.ABS(-2) }",
       json::array({1, 2, 3.5}), 13},
      {"GBK decode",
       "function handler(v) { return iconv.decode(Buffer.from(v), 'gbk') + iconvLite.decode("
       "Buffer.from(v), 'gbk').length }",
       json::array({0xC4, 0xE3, 0xBA, 0xC3}), "你好2"},
      {"XML to JSON", "function handler(v) { return xmlJs.xml2js(v, {compact: true}) }",
       "<a x=\"1\">t</a>", json{{"a", json{{"_attributes", json{{"x", "1"}}}, {"_text", "t"}}}}},
      {"SleepMill", "function handler(v) { apilib.SleepMill(v); return 'slept' }", 5, "slept"},
      {"require of a library",
       "function handler() { return require('lodash') === _ && require('buffer').Buffer === "
       "Buffer && typeof require('@formulajs/formulajs').SUM }",
       0, "function"},
      {"console is there", "function handler(v) { console.log('v', v); return v }", 7, 7},
  };
  // A failed call has no value to compare, so it ends the test; a wrong value is only recorded and
  // the remaining cases still run.
  for (const auto& c : cases) {
    auto got = runner_->Eval(kCtx, c.script, c.in);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Error();
    EXPECT_EQ(got.value(), c.want) << c.name;
  }
}

// JavaScript numbers are doubles, so a whole result has to be turned into a JSON integer on the
// way out. Comparing with 50 would also accept 50.0; the type check and the dumped text, which
// would be "50.0" for a double, tell them apart.
TEST_F(RunnerTest, IntegralNumbersComeBackAsIntegers) {
  ASSERT_NE(runner_, nullptr);
  auto got = runner_->Eval(kCtx, "function handler(x) { return x * 10 }", 5);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.value().is_number_integer());
  EXPECT_EQ(got.value().dump(), "50");
}

// A script that must fail, with the error code that tells at which stage it failed.
struct ErrorCase {
  const char* name;
  std::string script;
  json in;
  int code;
  std::string text;  // part of the error's text
};

TEST_F(RunnerTest, Failures) {
  ASSERT_NE(runner_, nullptr);
  // The codes separate three stages: kCodeScriptRun when the text does not parse or throws while
  // loading, kCodeNoHandler when it loads but leaves no callable handler, and kCodeHandler when
  // the call or the conversion of its result fails. In conversion errors `$` is the result itself,
  // so NaN in {a: [1, NaN]} is at $.a[1]. Requiring 'toString' checks that a name inherited from
  // Object.prototype is not taken for a library.
  const ErrorCase cases[] = {
      {"no handler", "var x = 1", 0, kCodeNoHandler, std::string(kHandlerNotFound)},
      {"handler not a function", "var handler = 5", 0, kCodeNoHandler,
       std::string(kHandlerNotFound)},
      {"handler throws", "function handler() { throw new Error('boom 坏了') }", 0, kCodeHandler,
       "boom 坏了"},
      {"handler throws a text", "function handler() { throw 'plain' }", 0, kCodeHandler, "plain"},
      {"syntax error", "function handler( {", 0, kCodeScriptRun, "SyntaxError"},
      {"script throws at load", "throw new TypeError('at load')", 0, kCodeScriptRun, "at load"},
      {"require fs", "function handler() { return require('fs') }", 0, kCodeHandler,
       "\"fs\" is not available"},
      {"require a path", "function handler() { return require('../x') }", 0, kCodeHandler,
       "\"../x\" is not available"},
      {"require a prototype member", "function handler() { return require('toString') }", 0,
       kCodeHandler, "is not available"},
      {"NaN", "function handler() { return {a: [1, NaN]} }", 0, kCodeHandler, "NaN at $.a[1]"},
      {"Infinity", "function handler() { return 1 / 0 }", 0, kCodeHandler, "Infinity at $"},
      {"function", "function handler() { return {f: handler} }", 0, kCodeHandler,
       "a function at $.f"},
      {"symbol", "function handler() { return [Symbol('s')] }", 0, kCodeHandler,
       "a symbol at $[0]"},
      {"BigInt", "function handler() { return 10n }", 0, kCodeHandler, "a BigInt"},
      {"cycle", "function handler() { var o = {}; o.self = {o}; return o }", 0, kCodeHandler,
       "a cycle at $.self.o"},
      {"endless recursion", "function handler() { return handler() }", 0, kCodeHandler,
       "too much recursion"},
  };
  for (const auto& c : cases) {
    auto got = runner_->Eval(kCtx, c.script, c.in);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Code, c.code) << c.name;
    // Failures of the script itself carry 400, whichever stage they come from. A call ended by its
    // caller's context is expected to carry 500 instead.
    EXPECT_EQ(got.error().StatusCode, 400) << c.name;
    EXPECT_THAT(got.error().Error(), HasSubstr(c.text)) << c.name;
  }
}

// The same object appears three times but never inside itself. Conversion may refuse an object
// only while it is still being converted further up the path; refusing each object seen before
// would fail here.
TEST_F(RunnerTest, SharedValuesAreNotMistakenForCycles) {
  ASSERT_NE(runner_, nullptr);
  auto got = runner_->Eval(kCtx, "function handler() { var o = {n: 1}; return [o, o, {o}] }", 0);
  ASSERT_TRUE(got.ok()) << got.error().Error();
  EXPECT_EQ(got.value(), json::parse(R"([{"n":1},{"n":1},{"o":{"n":1}}])"));
}

TEST_F(RunnerTest, ConsoleWritesTheDebugLogWithTheScriptDigest) {
  ASSERT_NE(runner_, nullptr);
  // Must be in place before the call, as it collects the log lines written while it lives.
  service::logger::CapturedOutput out;
  // The log level is shared by the process. It is saved here and put back before the assertions,
  // because a failed ASSERT returns at once and would leave the changed level to later tests.
  int level = service::logger::GetLevel();
  service::logger::SetLevel(5);
  const std::string script = "function handler(v) { console.log('seen', v, {k: [1]}); return 1 }";
  auto got = runner_->Eval(kCtx, script, "p");
  service::logger::SetLevel(level);
  ASSERT_TRUE(got.ok()) << got.error().Error();
  std::string text = out.Text();
  EXPECT_THAT(text, HasSubstr("level=debug"));
  // The object is written as JSON, {"k":[1]}, and its quotes are escaped once more because the
  // message stands inside a quoted log field.
  EXPECT_THAT(text, HasSubstr("seen p {\\\"k\\\":[1]}"));
  // The digest covers the whole script text, so a log line can be matched to the script that wrote
  // it.
  EXPECT_THAT(text, HasSubstr("script=" + OpensslMd5(script)));
}

// The first argument is 3 MiB, since each of its 1 << 20 characters takes three bytes in UTF-8.
// The log line must stay below 8 KiB with all its other fields, end on a whole character before
// the mark, and leave out the arguments after the cut.
TEST_F(RunnerTest, ALongConsoleLineIsCutAtACharacterBoundary) {
  ASSERT_NE(runner_, nullptr);
  service::logger::CapturedOutput out;
  int level = service::logger::GetLevel();
  service::logger::SetLevel(5);
  auto got = runner_->Eval(
      kCtx, "function handler() { console.log('界'.repeat(1 << 20), 'after'); return 1 }", 0);
  service::logger::SetLevel(level);
  ASSERT_TRUE(got.ok()) << got.error().Error();
  const std::string text = out.Text();
  EXPECT_THAT(text, HasSubstr("界界界" + std::string(kTruncatedMark)));
  EXPECT_EQ(text.find("after"), std::string::npos);
  EXPECT_LT(text.size(), size_t{8192});
}

TEST(RunnerState, CountsAcrossCallsUntilTheEnvironmentExpires) {
  // Atomic because the runner may read the clock from another thread. It is declared before the
  // runner and so outlives it, which the reference captured by the clock needs.
  std::atomic<int64_t> seconds{0};
  Options options;
  // Replaces the runner's clock with the counter above, so the test can pass hundreds of seconds
  // without waiting.
  options.now = [&] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load()));
  };
  auto runner = MakeRunner(options);
  ASSERT_NE(runner, nullptr);
  const std::string counter =
      "function handler() { _state.n = (_state.n || 0) + 1; return _state.n }";
  // Turns a failure into a JSON text, so that a comparison with a number fails and prints the
  // error instead of asking a failed result for its value.
  auto call = [&] {
    auto r = runner->Eval(kCtx, counter, 0);
    return r.ok() ? r.value() : json(r.error().Error());
  };
  EXPECT_EQ(call(), 1);
  EXPECT_EQ(call(), 2);
  seconds = 299;  // each use renews the lifetime
  EXPECT_EQ(call(), 3);
  // This is 598 s after the environment was built but only 299 s after its last use, so counting
  // goes on.
  seconds = 598;
  EXPECT_EQ(call(), 4);
  // 898 - 598 is exactly 300, so an environment is already expired when its idle time reaches the
  // lifetime, not only once it is past it.
  seconds = 898;  // 300 s after the last use
  EXPECT_EQ(call(), 1);
  // The expired environment was replaced, not kept beside the new one.
  EXPECT_EQ(runner->Environments(), 1u);

  // Another script keeps its own state.
  EXPECT_EQ(runner->Eval(kCtx, counter + " ", 0).value(), 1);
  // One added space was enough to make another script, as the exact text tells environments apart.
  // This one carries on from 1 to 2.
  EXPECT_EQ(call(), 2);

  seconds = 2000;
  // Purge drops expired environments without a call having to ask for them; the next call then
  // builds a new one.
  runner->Purge();
  EXPECT_EQ(runner->Environments(), 0u);
  EXPECT_EQ(call(), 1);
}

TEST(RunnerState, CallsOfOneScriptFromManyThreadsAreSerialised) {
  Options options;
  options.threads = 2;
  auto runner = MakeRunner(options);
  ASSERT_NE(runner, nullptr);
  // Reading and writing `_state.n` are separate steps, so two calls running at once in this
  // environment could both store the same number and the final count would fall short.
  const std::string counter =
      "function handler() { var n = (_state.n || 0); _state.n = n + 1; return n + 1 }";
  const std::string times = "function handler(x) { return x * 3 }";
  // Six callers share two script threads, so calls have to queue. They make 6 * 40 = 240 counting
  // calls, and the one after the join must answer 241.
  constexpr int kThreads = 6, kCalls = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it; the rest is captured by reference, which holds
    // because the threads are joined before those variables go away.
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto a = runner->Eval(kCtx, counter, 0);
        auto b = runner->Eval(kCtx, times, t * 100 + i);
        // As `i` stays below 100, each argument is used once: caller 2 in round 7 sends 207 and
        // must get 621. An answer delivered to the wrong caller would therefore be noticed.
        if (!a.ok() || !b.ok() || b.value() != (t * 100 + i) * 3) ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(runner->Eval(kCtx, counter, 0).value(), kThreads * kCalls + 1);
}

// A handler body that never ends by itself, the two limits it runs under and the part of the error
// text that names the limit it must hit.
struct LimitCase {
  const char* name;
  const char* body;  // runs when the handler's argument is "stop"
  std::chrono::milliseconds timeout;
  size_t memory_mib;
  const char* limit;
};

TEST(RunnerLimits, RunawayCallsStopAtTheirLimitWhileOthersAnswer) {
  // The memory case gets a time limit it cannot reach on a loaded machine.
  const LimitCase cases[] = {
      {"endless loop", "for (;;) {}", std::chrono::milliseconds(1500), 64, "time limit of 1500 ms"},
      {"allocation loop", "var a = []; for (;;) a.push({i: a.length, s: 'k' + a.length});",
       std::chrono::milliseconds(60000), 48, "memory limit of 48 MiB"},
      {"long strings", "var a = []; for (;;) a.push('x'.repeat(100000) + a.length);",
       std::chrono::milliseconds(60000), 48, "memory limit of 48 MiB"},
      {"long SleepMill", "apilib.SleepMill(600000);", std::chrono::milliseconds(1500), 64,
       "time limit of 1500 ms"},
  };
  // The limits are options of the runner, so each case builds its own.
  for (const auto& c : cases) {
    Options options;
    options.threads = 2;
    options.timeout = c.timeout;
    options.memory_mib = c.memory_mib;
    auto runner = MakeRunner(options);
    ASSERT_NE(runner, nullptr);
    // The first environment goes to one script thread, the runaway to the other.
    const std::string other = "function handler(x) { return x + 1 }";
    ASSERT_EQ(runner->Eval(kCtx, other, 1).value(), 2);

    // The count goes up before the body runs, and the body runs only for "stop". The two "go"
    // calls answer 1 and 2, which proves the environment is cached, so a 1 after the runaway can
    // only mean that it was replaced.
    const std::string script = std::string(
                                   "function handler(v) { _state.n = (_state.n || 0) + 1;"
                                   " if (v === 'stop') { ") +
                               c.body + " } return _state.n }";
    ASSERT_EQ(runner->Eval(kCtx, script, "go").value(), 1) << c.name;
    ASSERT_EQ(runner->Eval(kCtx, script, "go").value(), 2) << c.name;

    // Set after `runaway` is assigned. The loop below reads only this flag; the result itself is
    // read after the join.
    std::atomic<bool> stopped{false};
    service::Result<json> runaway = json();
    std::thread t([&] {
      runaway = runner->Eval(kCtx, script, "stop");
      stopped = true;
    });
    // Wrong answers are counted here and checked after the join. An ASSERT inside the loop would
    // return while the thread is still joinable, and destroying such a thread ends the process.
    int answers = 0, wrong = 0;
    // The other script is called again and again until the runaway stops. Each call sends a new
    // number, so a stale answer would not match.
    while (!stopped) {
      auto r = runner->Eval(kCtx, other, answers);
      if (!r.ok() || r.value() != answers + 1) ++wrong;
      ++answers;
    }
    t.join();
    EXPECT_EQ(wrong, 0) << c.name;
    // Guards against a loop that never ran and so proved nothing.
    EXPECT_GT(answers, 0) << c.name;
    ASSERT_FALSE(runaway.ok()) << c.name;
    EXPECT_EQ(runaway.error().Code, kCodeHandler) << c.name;
    EXPECT_THAT(runaway.error().Error(), HasSubstr(c.limit)) << c.name;
    // The stopped environment was dropped: the next call starts afresh.
    EXPECT_EQ(runner->Eval(kCtx, script, "go").value(), 1) << c.name;
  }
}

// Peak resident size of the process so far.
size_t PeakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB. The figure is a peak and never goes down, so the difference of
  // two readings shows only growth beyond the earlier peak.
  return static_cast<size_t>(usage.ru_maxrss) * 1024;
}

// Unlike the steadily growing loops of LimitCase, most of these ask for far more than the limit in
// one step.
struct AllocationCase {
  const char* name;
  const char* body;  // one step that asks for more than the limit at once
};

// Refusal must happen when the memory is asked for. The script that catches the allocation error
// must still fail, so the limit cannot be hidden by a try block. In the last case each buffer of
// 40 MiB fits under the 48 MiB limit and only their sum exceeds it.
TEST(RunnerLimits, OneLargeAllocationIsRefusedAtTheLimit) {
  // Each would finish long before a periodic check if it were allowed.
  const AllocationCase cases[] = {
      {"array buffer of 2 GiB", "new ArrayBuffer(2 ** 31);"},
      {"typed array of 1 GB, filled", "new Uint8Array(1e9).fill(1);"},
      {"long string flattened", "'x'.repeat(1e9).indexOf('y');"},
      {"JSON text of a long list", "JSON.stringify(new Array(3e7));"},
      {"caught by the script", "try { new Float64Array(1e8) } catch (e) {}"},
      {"buffers each under the limit",
       "var a = []; for (;;) a.push(new Uint8Array(40 << 20).fill(1));"},
  };
  // One runner serves all cases, so each of them also checks that the previous stop left the
  // runner and the other environment usable.
  Options options;
  options.threads = 2;
  // Long enough that the memory limit, not the time limit, is what ends these calls.
  options.timeout = std::chrono::milliseconds(60000);
  options.memory_mib = 48;
  auto runner = MakeRunner(options);
  ASSERT_NE(runner, nullptr);
  const std::string other =
      "function handler() { _state.n = (_state.n || 0) + 1; return _state.n }";
  // Follows the other script's own counter. Each expectation raises it once, so a dropped
  // environment would answer 1 and no longer match.
  int other_calls = 0;
  ASSERT_EQ(runner->Eval(kCtx, other, 0).value(), ++other_calls);
  // Taken once the runner and a first environment exist, so their start-up memory is not counted.
  // The allowed growth of 256 MiB is far below the 1 GB and 2 GiB that single cases ask for.
  const size_t peak_before = PeakResidentBytes();
  for (const auto& c : cases) {
    const std::string script = std::string(
                                   "function handler(v) { _state.n = (_state.n || 0) + 1;"
                                   " if (v === 'stop') { ") +
                               c.body + " } return _state.n }";
    ASSERT_EQ(runner->Eval(kCtx, script, "go").value(), 1) << c.name;
    auto got = runner->Eval(kCtx, script, "stop");
    ASSERT_FALSE(got.ok()) << c.name << ": " << got.value();
    EXPECT_EQ(got.error().Code, kCodeHandler) << c.name;
    EXPECT_THAT(got.error().Error(), HasSubstr("memory limit of 48 MiB exceeded")) << c.name;
    // Dropped and rebuilt; the other environment kept its state.
    EXPECT_EQ(runner->Eval(kCtx, script, "go").value(), 1) << c.name;
    EXPECT_EQ(runner->Eval(kCtx, other, 0).value(), ++other_calls) << c.name;
  }
  // The refused memory was never taken (the loop case may hold one buffer
  // over the limit before it is stopped).
  EXPECT_LT(PeakResidentBytes() - peak_before, size_t{256} << 20);
}

// A body that would run for minutes or without end, the way its caller gives up and the exact
// error expected.
struct CallerCase {
  const char* name;
  const char* body;
  bool cancel;  // cancelled after 100 ms, else a deadline of 100 ms
  const char* error;
};

TEST(RunnerCaller, ACallEndsWithItsCallersContext) {
  const CallerCase cases[] = {
      {"sleeping, deadline", "for (;;) apilib.SleepMill(20);", false, "context deadline exceeded"},
      {"one long sleep, deadline", "apilib.SleepMill(600000);", false, "context deadline exceeded"},
      {"busy loop, deadline", "for (;;) {}", false, "context deadline exceeded"},
      {"sleeping, cancelled", "for (;;) apilib.SleepMill(20);", true, "context canceled"},
      {"one long sleep, cancelled", "apilib.SleepMill(600000);", true, "context canceled"},
      {"busy loop, cancelled", "for (;;) {}", true, "context canceled"},
  };
  // Much longer than the 100 ms after which the caller gives up, so a call that ended only at the
  // runner's own limit fails the elapsed check as well as the error text.
  const auto timeout = std::chrono::milliseconds(5000);
  Options options;
  // One script thread: the next call answers only once the stopped one has
  // left the thread, so this shows the script itself was stopped.
  options.threads = 1;
  options.timeout = timeout;
  auto runner = MakeRunner(options);
  ASSERT_NE(runner, nullptr);
  const std::string other = "function handler(x) { return x + 1 }";
  for (const auto& c : cases) {
    const std::string script = std::string("function handler() { ") + c.body + " }";
    service::Context ctx =
        c.cancel ? kCtx.WithCancel() : kCtx.WithTimeout(std::chrono::milliseconds(100));
    // Stays empty in the deadline cases; an empty thread is not joinable, so the join below is
    // skipped.
    std::thread canceller;
    if (c.cancel) {
      // The thread holds its own copy of the context, and cancelling that copy must end the call
      // that was given the original.
      canceller = std::thread([ctx] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ctx.Cancel();
      });
    }
    auto start = std::chrono::steady_clock::now();
    auto got = runner->Eval(ctx, script, 0);
    // Joined before the first ASSERT, which could otherwise leave the loop body with a thread
    // still joinable and end the process.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(got.ok()) << c.name;
    // The whole text is compared here, not a part of it: the caller gets the plain context error
    // with nothing about the script added.
    EXPECT_EQ(got.error().Error(), c.error) << c.name;
    EXPECT_EQ(got.error().StatusCode, 500) << c.name;
    auto next = runner->Eval(kCtx, other, 1);
    // Measured after the following call, so it covers both stopping the script and freeing the
    // only script thread.
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(next.ok()) << c.name << ": " << next.error().Error();
    EXPECT_EQ(next.value(), 2) << c.name;
    EXPECT_LT(elapsed, timeout) << c.name;
  }
}

TEST(RunnerCaller, AContextThatHasEndedRunsNothing) {
  auto runner = MakeRunner();
  ASSERT_NE(runner, nullptr);
  const std::string counter =
      "function handler() { _state.n = (_state.n || 0) + 1; return _state.n }";
  service::Context cancelled = kCtx.WithCancel();
  cancelled.Cancel();
  auto got = runner->Eval(cancelled, counter, 0);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Error(), "context canceled");
  // A deadline of now has passed by the time the runner looks at it, so this call too must be
  // refused.
  auto expired = runner->Eval(kCtx.WithDeadline(std::chrono::steady_clock::now()), counter, 0);
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().Error(), "context deadline exceeded");
  // Had either refused call run the handler in an environment that was kept, this would answer 2
  // or more.
  EXPECT_EQ(runner->Eval(kCtx, counter, 0).value(), 1);
}

// Whichever end comes first decides, and the error names it: here 300 ms comes long before the
// caller's 60 s, so the failure is the script's time limit and not a context error.
TEST(RunnerCaller, ADeadlineLaterThanTheTimeLimitLeavesTheTimeLimit) {
  Options options;
  options.timeout = std::chrono::milliseconds(300);
  auto runner = MakeRunner(options);
  ASSERT_NE(runner, nullptr);
  auto got = runner->Eval(kCtx.WithTimeout(std::chrono::seconds(60)),
                          "function handler() { for (;;) {} }", 0);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Code, kCodeHandler);
  EXPECT_THAT(got.error().Error(), HasSubstr("time limit of 300 ms"));
}

// The loop stands in the script text outside the handler, so the time limit has to cover loading
// as well. The failure is reported as kCodeScriptRun, and the half-loaded environment is not kept
// in the cache.
TEST(RunnerLimits, AScriptThatNeverFinishesLoadingFailsToRun) {
  Options options;
  options.timeout = std::chrono::milliseconds(300);
  auto runner = MakeRunner(options);
  ASSERT_NE(runner, nullptr);
  auto got = runner->Eval(kCtx, "while (true) {} function handler(x) { return x }", 1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Code, kCodeScriptRun);
  EXPECT_THAT(got.error().Error(), HasSubstr("time limit of 300 ms"));
  EXPECT_EQ(runner->Environments(), 0u);
}

// Holds both kinds of outcome: `code` decides whether `want` or `text` is checked. As 0 stands for
// success, a case that should succeed can leave the last two fields out.
struct JobCase {
  const char* name;
  std::string script;
  json in;
  json want;           // the result, when `code` is 0
  int code = 0;        // else the failure's code
  std::string text{};  // and part of its text
};

// Promise jobs, async functions and dynamic import: none of them may take the
// process down, and each either answers or fails as a script error.
TEST(RunnerJobs, PromisesAsyncAndImportAnswerOrFailAsScriptErrors) {
  // Short enough for the endless cases to finish quickly; all cases share this one runner.
  Options options;
  options.timeout = std::chrono::milliseconds(500);
  options.memory_mib = 48;
  auto runner = MakeRunner(options);
  ASSERT_NE(runner, nullptr);
  // Jobs run until none is left before the result is read, which is how r.n becomes 3. A returned
  // promise is replaced by the value it settles to. Rejections are judged after the jobs have run,
  // so one that a later job catches does no harm, while one left unhandled fails the call even
  // though the handler returned a number. In the last case reading `handler` itself runs script
  // code, so the time limit must cover that step too.
  const JobCase cases[] = {
      {"reaction left behind", "function handler(x) { Promise.resolve().then(() => {}); return 6 }",
       0, 6},
      {"rejection handled by then(f, g)",
       "function handler(x) { Promise.reject(new Error('e')).then(() => {}, () => {}); return 6 }",
       0, 6},
      {"jobs run before the result is read",
       "function handler(x) { var r = {n: 0}; Promise.resolve(x).then(v => { r.n = v }); return r "
       "}",
       3, json{{"n", 3}}},
      {"returned chain settles",
       "function handler(x) { return Promise.reject(new Error('e')).then(v => 'no', e => 'caught ' "
       "+ e.message) }",
       0, "caught e"},
      {"async handler", "async function handler(x) { return x * 2 }", 4, 8},
      {"awaits",
       "async function handler(x) { var a = await x; return [a, await new Promise(r => "
       "r(a + 1))] }",
       3, json::array({3, 4})},
      {"Promise.all", "function handler(x) { return Promise.all([x, Promise.resolve(x + 1)]) }", 1,
       json::array({1, 2})},
      {"async generator",
       "async function* g(x) { yield x } function handler(x) { return "
       "g(x).next().then(r => r.value) }",
       9, 9},
      {"rejection handled in a later job",
       "function handler() { var p = Promise.reject(1); Promise.resolve().then(() => p.catch(() "
       "=> {})); return 2 }",
       0, 2},
      {"import caught",
       "async function handler() { try { await import('fs') } catch (e) { return "
       "'refused' } return 'loaded' }",
       0, "refused"},
      {"WebAssembly promise API",
       "function handler() { return WebAssembly.compile(new Uint8Array([0, 97, 115, 109, 1, 0, 0, "
       "0])).then(() => 'compiled', () => 'refused') }",
       0, nullptr, kCodeHandler, "WebAssembly Promise APIs not supported"},
      {"import returned", "function handler() { return import('fs').then(m => 'loaded') }", 0,
       nullptr, kCodeHandler, "import"},
      {"import left behind", "function handler() { import('fs').then(() => {}); return 1 }", 0,
       nullptr, kCodeHandler, "unhandled promise rejection: "},
      {"async handler throws", "async function handler() { await 0; throw new Error('late') }", 0,
       nullptr, kCodeHandler, "Error: late"},
      {"rejection nobody handles",
       "function handler() { Promise.reject(new Error('lost')); return 1 }", 0, nullptr,
       kCodeHandler, "unhandled promise rejection: Error: lost"},
      {"promise that never settles", "function handler() { return new Promise(() => {}) }", 0,
       nullptr, kCodeHandler, "handler result is a promise that did not settle"},
      {"endless chain of jobs",
       "function handler() { (function f() { Promise.resolve().then(f) })(); return 1 }", 0,
       nullptr, kCodeHandler, "time limit of 500 ms"},
      {"job that never ends",
       "function handler() { Promise.resolve().then(() => { for (;;) {} }); return 1 }", 0, nullptr,
       kCodeHandler, "time limit of 500 ms"},
      {"script text's own jobs run",
       "Promise.resolve().then(() => { globalThis.ready = true }); function handler() { return "
       "ready }",
       0, true},
      {"script text's rejection", "Promise.reject(new Error('boot')); function handler() {}", 0,
       nullptr, kCodeScriptRun, "unhandled promise rejection: Error: boot"},
      {"handler getter that never returns",
       "Object.defineProperty(globalThis, 'handler', {get() { for (;;) {} }})", 0, nullptr,
       kCodeScriptRun, "time limit of 500 ms"},
  };
  // Called after each case, to show that neither a stopped job nor a refused import harms the
  // runner or another environment.
  const std::string other = "function handler(x) { return x + 1 }";
  for (const auto& c : cases) {
    auto got = runner->Eval(kCtx, c.script, c.in);
    if (c.code == 0) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Error();
      EXPECT_EQ(got.value(), c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name << ": " << got.value();
      EXPECT_EQ(got.error().Code, c.code) << c.name;
      EXPECT_THAT(got.error().Error(), HasSubstr(c.text)) << c.name;
    }
    // The engine is still there, and so is the other environment.
    auto next = runner->Eval(kCtx, other, 1);
    ASSERT_TRUE(next.ok()) << c.name << ": " << next.error().Error();
    EXPECT_EQ(next.value(), 2) << c.name;
  }
}

TEST(RunnerJobs, AJobThatAllocatesWithoutEndStopsAtTheMemoryLimit) {
  Options options;
  options.timeout = std::chrono::milliseconds(60000);  // not reached on a loaded machine
  options.memory_mib = 48;
  auto runner = MakeRunner(options);
  ASSERT_NE(runner, nullptr);
  // The handler only queues the allocating job and returns normally. The limit must therefore
  // still apply after the handler is done, while its jobs run.
  const std::string script =
      "function handler(v) { _state.n = (_state.n || 0) + 1; if (v === 'stop') { var a = []; "
      "Promise.resolve().then(() => { for (;;) a.push({s: 'k' + a.length}) }) } return _state.n "
      "}";
  ASSERT_EQ(runner->Eval(kCtx, script, "go").value(), 1);
  auto got = runner->Eval(kCtx, script, "stop");
  ASSERT_FALSE(got.ok()) << got.value();
  EXPECT_EQ(got.error().Code, kCodeHandler);
  EXPECT_THAT(got.error().Error(), HasSubstr("memory limit of 48 MiB exceeded"));
  // Dropped and rebuilt, as for a stop in the handler itself.
  EXPECT_EQ(runner->Eval(kCtx, script, "go").value(), 1);
}

// Jobs left by a call that failed do not run in the next call.
TEST(RunnerJobs, AFailedCallLeavesNoJobsBehind) {
  auto runner = MakeRunner();
  ASSERT_NE(runner, nullptr);
  // The job is queued before the throw, and jobs run only after the handler has ended, so it is
  // still waiting when the call fails.
  const std::string script =
      "function handler(v) { if (v === 'fail') { Promise.resolve().then(() => { _state.late = "
      "true }); throw new Error('failed') } return _state.late === true }";
  auto failed = runner->Eval(kCtx, script, "fail");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Error(), "Error: failed");
  // A leftover job that ran ahead of this handler would have set `_state.late` and made the answer
  // true.
  EXPECT_EQ(runner->Eval(kCtx, script, "check").value(), false);
}

TEST(RunnerScopes, TheSameScriptInTwoScopesKeepsTwoStates) {
  auto runner = MakeRunner();
  ASSERT_NE(runner, nullptr);
  // Answers what the previous call of its environment stored.
  const std::string script =
      "function handler(v) { var prev = _state.last; _state.last = v; return prev }";
  // The two scopes differ only in the part before the separator. With the same script and the same
  // ending, a key that ignored that part would mix their states.
  const std::string a = std::string("project-a\x1f") + "t1";
  const std::string b = std::string("project-b\x1f") + "t1";
  auto call = [&](const std::string& scope, const json& v) {
    auto r = runner->Eval(kCtx, scope, script, v);
    return r.ok() ? r.value() : json("error: " + r.error().Error());
  };
  // `_state.last` is undefined in a new environment and comes back as null, so these two calls
  // show that B did not see what A had stored.
  EXPECT_EQ(call(a, "secret of A"), nullptr);
  EXPECT_EQ(call(b, "value of B"), nullptr);
  EXPECT_EQ(call(a, "second of A"), "secret of A");
  EXPECT_EQ(call(b, "second of B"), "value of B");
  // The scope-less call is a third environment.
  EXPECT_EQ(runner->Eval(kCtx, script, "no scope").value(), nullptr);
  // Run takes the handler's arguments as a list, yet uses the same environment as Eval for the
  // same scope and script: it answers what the last Eval in B stored.
  EXPECT_EQ(runner->Run(kCtx, b, script, {json("third of B")}).value(), "second of B");
  EXPECT_EQ(runner->Environments(), 3u);
}

// `_state.n` counts the calls of an environment: 1 on a fresh one.
std::string Counter(int i, const std::string& extra = "") {
  // The number in the comment makes each text a different script with the same behaviour, so each
  // gets its own environment. The newline is needed to end that comment before the function.
  // `extra` runs before the count goes up.
  return "// script " + std::to_string(i) + "\nfunction handler() { " + extra +
         " _state.n = (_state.n || 0) + 1; return _state.n }";
}

TEST(RunnerCache, AtMostMaxEnvironmentsTheLeastRecentlyUsedGoFirst) {
  Options options;
  // Small enough to follow the order of use by hand through the calls below.
  options.max_environments = 3;
  auto runner = MakeRunner(options);
  ASSERT_NE(runner, nullptr);
  auto count = [&](int i) {
    auto r = runner->Eval(kCtx, Counter(i), 0);
    return r.ok() ? r.value() : json(r.error().Error());
  };
  EXPECT_EQ(count(0), 1);
  EXPECT_EQ(count(1), 1);
  EXPECT_EQ(count(2), 1);
  EXPECT_EQ(count(0), 2);  // 1 is now the least recently used
  // From the least to the most recently used, the order was 1, 2, 0. Script 3 pushes out 1 and
  // leaves 2, 0, 3, so 0 and 2 below keep their counts.
  EXPECT_EQ(count(3), 1);
  EXPECT_EQ(runner->Environments(), 3u);
  EXPECT_EQ(count(0), 3);
  EXPECT_EQ(count(2), 2);
  EXPECT_EQ(count(1), 1);  // dropped, built afresh (3 goes)
  EXPECT_EQ(count(2), 3);
  // Script 3 had made room for 1, so it starts again at 1. This time 0 goes, as the order before
  // the call was 0, 1, 2.
  EXPECT_EQ(count(3), 1);
  EXPECT_EQ(runner->Environments(), 3u);
}

TEST(RunnerCache, TotalMemoryStaysWithinItsBound) {
  // The bound for all environments together, larger than the 48 MiB that a single one may use. Ten
  // arrays of 8 MiB come to 80 MiB, so not all of them can stay.
  constexpr size_t kCacheMiB = 64;
  Options options;
  options.memory_mib = 48;
  options.cache_memory_mib = kCacheMiB;
  auto runner = MakeRunner(options);
  ASSERT_NE(runner, nullptr);
  // Ten scripts that differ by a comment, each keeping 8 MiB of numbers.
  const std::string keep = "if (!_state.a) _state.a = new Array(1 << 20).fill(1.5);";
  auto count = [&](int i) {
    auto r = runner->Eval(kCtx, Counter(i, keep), 0);
    return r.ok() ? r.value() : json(r.error().Error());
  };
  EXPECT_EQ(count(0), 1);
  // The array is measured with its environment.
  EXPECT_GT(runner->EnvironmentBytes(), size_t{8} << 20);
  // The highest number of environments seen after a round. It keeps the test from passing with a
  // cache that drops far more than the bound requires.
  size_t most = 0;
  for (int i = 1; i < 10; ++i) {
    EXPECT_EQ(count(i), 1) << i;
    // Script 0 is used between the others, so it is never the least recent.
    EXPECT_EQ(count(0), i + 1) << i;
    EXPECT_LE(runner->EnvironmentBytes(), kCacheMiB << 20) << i;
    most = std::max(most, runner->Environments());
  }
  // Some were dropped, and at least four of the ten fit.
  EXPECT_LT(runner->Environments(), 10u);
  EXPECT_GE(most, 4u);
  // The most recent stayed; the oldest went first.
  EXPECT_EQ(count(9), 2);
  // Script 1 was used once, before all the later ones, so it was dropped and counts from 1 again.
  EXPECT_EQ(count(1), 1);
}

// Reads the length of each character from its first byte, then checks that the following bytes
// have the form 10xxxxxx. For '界', E7 95 8C, E7 >> 4 is 14, so two more bytes must follow. A byte
// that cannot start a character, such as 95 alone, gets length 0 and fails.
bool ValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Tested before the inner loop, so that it cannot read past the end. This is also what catches
    // a character cut off at the end of the text.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// A script that throws a text, how the reported text must begin and whether it must have been
// shortened.
struct CutCase {
  const char* name;
  std::string script;
  std::string kept;  // what the text starts with
  bool cut;
  size_t unit = 1;  // bytes of each kept character after the prefix
};

TEST(RunnerErrors, HugeThrownTextsAreCutCheaply) {
  const std::string mark(kTruncatedMark);
  // Two cases sit right at the 4096-byte bound. 4095 bytes of 'x' leave room for one more byte,
  // but the next character needs four, so the text ends at 4095. A text of exactly 4096 bytes is
  // returned whole and without the mark.
  const CutCase cases[] = {
      {"Error with a 50 MB message", "function handler() { throw new Error('x'.repeat(50 << 20)) }",
       "Error: xxx", true},
      {"50 MB text thrown", "function handler() { throw 'y'.repeat(50 << 20) }", "yyy", true},
      {"CJK text cut between characters", "function handler() { throw '界'.repeat(3 << 20) }",
       "界界", true, 3},
      {"surrogate pairs kept whole", "function handler() { throw '😀'.repeat(1 << 20) }", "😀", true,
       4},
      {"pair across the bound left out",
       "function handler() { throw 'x'.repeat(4095) + '😀'.repeat(8) }", std::string(4095, 'x'),
       true},
      {"text at the bound is whole", "function handler() { throw 'z'.repeat(4096) }",
       std::string(kMaxErrorText, 'z'), false},
      {"rejection nobody handled",
       "function handler() { Promise.reject('w'.repeat(10 << 20)); return 1 }",
       "unhandled promise rejection: www", true},
      {"short message", "function handler() { throw new Error('short') }", "Error: short", false},
  };
  auto runner = MakeRunner();
  ASSERT_NE(runner, nullptr);
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto got = runner->Eval(kCtx, c.script, 0);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Code, kCodeHandler) << c.name;
    const std::string text = got.error().Error();
    EXPECT_THAT(text, StartsWith(c.kept)) << c.name;
    EXPECT_TRUE(ValidUtf8(text)) << c.name;
    // A text that was not cut must match completely, so `kept` is the whole text in these cases.
    if (!c.cut) {
      EXPECT_EQ(text, c.kept) << c.name;
      continue;
    }
    // Without this check the subtraction below would wrap around for a text shorter than the mark.
    ASSERT_GE(text.size(), mark.size()) << c.name;
    const std::string body = text.substr(0, text.size() - mark.size());
    EXPECT_EQ(text.substr(body.size()), mark) << c.name;
    EXPECT_LE(body.size(), kMaxErrorText) << c.name;
    // A character takes at most four bytes, so leaving out one that does not fit wastes at most
    // three. With '界' the kept part is 1365 characters, or 4095 bytes.
    EXPECT_GT(body.size(), kMaxErrorText - 4) << c.name;
    EXPECT_EQ(body.size() % c.unit, 0u) << c.name;
    // The thrown texts reach 50 MB; the bound on time is there to notice a runner that converts
    // all of it before cutting.
    EXPECT_LT(took, std::chrono::seconds(1)) << c.name;
  }
}

TEST(RunnerStart, BrokenBundlesStopTheStart) {
  // The second argument replaces the built-in library sources. A library with no text must stop
  // the start, not leave scripts without it.
  auto empty = Runner::New({}, {{"packages/empty.js", ""}});
  ASSERT_FALSE(empty.ok());
  EXPECT_THAT(empty.error().Error(), StartsWith("read packages/empty.js err,"));

  auto bundles = EmbeddedBundles();
  // Checked first because an entry is overwritten by its index below.
  ASSERT_EQ(bundles.size(), 7u);
  // The source breaks off in the middle of a function. The error must come from New itself, which
  // shows that libraries are parsed at the start and not on the first call.
  bundles[3] = {"packages/moment.js", "var moment = function ("};
  auto broken = Runner::New({}, bundles);
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error().Error(), StartsWith("compile packages/moment.js err,"));
  EXPECT_THAT(broken.error().Error(), HasSubstr("SyntaxError"));
}

// This library parses but throws when run. Building the runner therefore succeeds, and the failure
// appears at the first call, when the libraries are run for its environment. It has a code of its
// own, so it is not mistaken for an error in the caller's script.
TEST(RunnerStart, LibraryThatFailsToRunFailsTheEnvironment) {
  auto bundles = EmbeddedBundles();
  bundles[1] = {"packages/lodash.js", "throw new Error('lodash broke')"};
  auto runner = Runner::New({}, bundles);
  ASSERT_TRUE(runner.ok()) << runner.error().Error();
  auto got = runner.value()->Eval(kCtx, "function handler(x) { return x }", 1);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Code, kCodeLibraries);
  EXPECT_THAT(got.error().Error(), HasSubstr("lodash broke"));
}

// The value of one series in the exposition text; -1 when it is absent.
double Sample(const std::string& text, const std::string& series) {
  // Counts and gauges here are zero or more, so -1 cannot be mistaken for a real value and tells a
  // missing series from one that stands at 0.
  return service::metrics::SampleOr(service::metrics::ParseSamples(text), series, -1);
}

// What a single "stop" call must leave behind: the label it is counted under and the number of
// environments still cached. An ordinary error keeps the environment, while a limit drops it.
struct CountedCase {
  const char* name;
  const char* body;  // runs when the handler's argument is "stop"
  std::chrono::milliseconds timeout;
  size_t memory_mib;
  const char* outcome;
  int environments;  // cached after the call
};

TEST(RunnerMetrics, EachCallCountsItsOutcomeAndDuration) {
  // The memory cases get a time limit they cannot reach on a loaded machine.
  const CountedCase cases[] = {
      {"answered", "", std::chrono::milliseconds(1000), 64, "ok", 1},
      {"thrown error", "throw new Error('refused');", std::chrono::milliseconds(1000), 64, "error",
       1},
      {"endless loop", "for (;;) {}", std::chrono::milliseconds(300), 64, "time_limit", 0},
      {"allocation loop", "var a = []; for (;;) a.push({i: a.length, s: 'k' + a.length});",
       std::chrono::milliseconds(60000), 48, "memory_limit", 0},
      {"one large allocation, caught", "try { new Float64Array(1e8) } catch (e) {}",
       std::chrono::milliseconds(60000), 48, "memory_limit", 0},
  };
  // All labels are read in each case, so a call counted under two outcomes or under the wrong one
  // is noticed.
  const char* outcomes[] = {"ok", "error", "time_limit", "memory_limit"};
  for (const auto& c : cases) {
    // A new registry for each case makes the counts start from zero. The test keeps its own share
    // of it to read the series while the runner writes them.
    auto registry = std::make_shared<service::metrics::Registry>();
    Options options;
    options.timeout = c.timeout;
    options.memory_mib = c.memory_mib;
    options.metrics = registry;
    auto runner = MakeRunner(options);
    ASSERT_NE(runner, nullptr);
    const std::string script =
        std::string("function handler(v) { if (v === 'stop') { ") + c.body + " } return 1 }";
    ASSERT_TRUE(runner->Eval(kCtx, script, "go").ok()) << c.name;
    auto got = runner->Eval(kCtx, script, "stop");
    EXPECT_EQ(got.ok(), std::string(c.outcome) == "ok") << c.name;

    const std::string text = registry->Expose();
    for (const char* o : outcomes) {
      // The first call answered; the second counts as the case says.
      const int want = (std::string(o) == "ok") + (std::string(o) == c.outcome);
      EXPECT_EQ(Sample(text, std::string("driver_script_calls_total{outcome=\"") + o + "\"}"), want)
          << c.name << ": " << o;
    }
    // Both calls are timed, including the one that failed.
    EXPECT_EQ(Sample(text, "driver_script_call_duration_seconds_count"), 2) << c.name;
    EXPECT_GT(Sample(text, "driver_script_call_duration_seconds_sum"), 0) << c.name;
    // Histogram buckets are cumulative, so the one up to 0.25 s must hold the quick first call
    // alone; the second ran for about 300 ms.
    if (std::string(c.outcome) == "time_limit") {
      // The stopped call ran for its whole time limit.
      EXPECT_EQ(Sample(text, "driver_script_call_duration_seconds_bucket{le=\"0.25\"}"), 1)
          << c.name;
    }
    EXPECT_EQ(Sample(text, "driver_script_environments"), c.environments) << c.name;
    EXPECT_EQ(runner->Environments(), static_cast<size_t>(c.environments)) << c.name;
  }
}

TEST(RunnerMetrics, TheEnvironmentGaugeFollowsTheCache) {
  auto registry = std::make_shared<service::metrics::Registry>();
  Options options;
  options.max_environments = 2;
  options.metrics = registry;
  auto runner = MakeRunner(options);
  ASSERT_NE(runner, nullptr);
  // Asks the registry for its text each time, so each check sees the current value.
  auto environments = [&] { return Sample(registry->Expose(), "driver_script_environments"); };
  // The series must be there with 0 before the first call; an absent one would read -1.
  EXPECT_EQ(environments(), 0);
  ASSERT_TRUE(runner->Eval(kCtx, "function handler(x) { return x }", 1).ok());
  EXPECT_EQ(environments(), 1);
  // The same script in another scope needs an environment of its own, so the gauge rises to 2.
  ASSERT_TRUE(runner->Eval(kCtx, "scope-b", "function handler(x) { return x }", 1).ok());
  EXPECT_EQ(environments(), 2);
  // Past the bound the least recently used one goes.
  ASSERT_TRUE(runner->Eval(kCtx, "function handler(x) { return x + 1 }", 1).ok());
  EXPECT_EQ(environments(), 2);
  // Destroying the runner must take its environments off the gauge. The registry is still alive
  // because the test shares its ownership.
  runner.reset();
  EXPECT_EQ(environments(), 0);
}

}  // namespace
}  // namespace scripting
