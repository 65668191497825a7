#include "scripting/runner.h"

#include <malloc.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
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
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/JSON.h>
#include <js/MemoryMetrics.h>
#include <js/SourceText.h>
#include <js/Stack.h>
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
// Nesting of values passed in and out of scripts.
constexpr int kMaxDepth = 100;
// A console line is cut after this many bytes.
constexpr size_t kMaxConsoleLine = 4096;

ResponseError Fail(int code, const std::string& text) {
  return service::New400Response(code, "%s", text);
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

// Text of a value for messages; empty when it cannot be had.
std::string ValueText(JSContext* cx, JS::HandleValue v) {
  JS::RootedString str(cx, JS::ToString(cx, v));
  if (!str) {
    JS_ClearPendingException(cx);
    return {};
  }
  JS::UniqueChars utf8 = JS_EncodeStringToUTF8(cx, str);
  return utf8 ? std::string(utf8.get()) : std::string();
}

// Takes the pending exception and returns its text ("Error: boom" for an
// Error); empty when the engine stopped the code without an exception.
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

std::string IdText(JSContext* cx, JS::HandleId id) {
  JS::RootedValue v(cx);
  if (!JS_IdToValue(cx, id, &v)) return {};
  return ValueText(cx, v);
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

enum class StopReason { kNone, kTime, kMemory };

struct Env {
  explicit Env(JSContext* cx) : global(cx), handler(cx), modules(cx) {}
  JS::PersistentRootedObject global;
  JS::PersistentRootedValue handler;
  JS::PersistentRootedObject modules;  // what `require` hands out
  std::string script;
  std::string md5;
  std::mutex lock;  // held for the whole of one call
};

struct Outcome {
  std::optional<ResponseError> err;
  json value;
  bool env_gone = false;  // the environment is not (or no longer) on its thread
};

struct Task {
  enum class Kind { kCall, kDrop } kind = Kind::kCall;
  uint64_t env_id = 0;
  std::string md5;
  const std::string* script = nullptr;
  const std::vector<json>* args = nullptr;
  const service::Context* ctx = nullptr;
  std::promise<Outcome> done;
};

class ScriptThread;
thread_local ScriptThread* tls_thread = nullptr;

class ScriptThread {
 public:
  ScriptThread(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& encoded,
               std::chrono::milliseconds timeout, size_t memory_bytes)
      : encoded_(encoded), timeout_(timeout), memory_bytes_(memory_bytes) {}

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
    for (const auto& [name, bytes] : encoded_) {
      JS::DecodeOptions options;
      JS::TranscodeRange range(bytes.data(), bytes.size());
      JS::Stencil* stencil = nullptr;
      if (JS::DecodeStencil(cx_, options, range, &stencil) != JS::TranscodeResult::Ok || !stencil) {
        TakeException(cx_);
        stencils_.clear();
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
        envs_.erase(task->env_id);
        JS_MaybeGC(cx_);
        task->done.set_value(Outcome{.env_gone = true});
        continue;
      }
      task->done.set_value(Call(*task));
    }
  }

  // Runs `fn` with the call limits armed; maps a stop to its error.
  template <class F>
  std::optional<std::string> Bounded(Env& env, const service::Context& ctx, F&& fn) {
    current_ = &env;
    log_ = service::logger::WithContext(ctx);
    log_.WithField("script", env.md5);
    stop_ = StopReason::kNone;
    deadline_ = SteadyClock::now() + timeout_;
    next_walk_ = SteadyClock::now() + kWalkInterval;
    running_.store(true);
    Watchdog::Instance().Wake();
    bool ok = fn();
    std::string text;
    if (!ok) text = TakeException(cx_);
    running_.store(false);
    current_ = nullptr;
    if (ok) return std::nullopt;
    switch (stop_) {
      case StopReason::kTime:
        return "script stopped: time limit of " + std::to_string(timeout_.count()) + " ms exceeded";
      case StopReason::kMemory:
        return "script stopped: memory limit of " + std::to_string(memory_bytes_ >> 20) +
               " MiB exceeded";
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
      if (env->script != *task.script) {
        if (auto err = RunScript(*env, task); err) return Outcome{.err = std::move(err)};
      }
    }

    Outcome out;
    std::optional<std::string> failed;
    {
      std::lock_guard call_lock(env->lock);
      JSAutoRealm realm(cx_, env->global);
      failed = Bounded(*env, *task.ctx, [&] {
        JS::RootedValueVector argv(cx_);
        JS::RootedValue arg(cx_);
        for (const auto& a : *task.args) {
          if (!ToJs(cx_, a, &arg, 0) || !argv.append(arg)) return false;
        }
        JS::RootedValue fn(cx_, env->handler);
        JS::RootedValue rval(cx_);
        if (!JS::Call(cx_, JS::UndefinedHandleValue, fn, JS::HandleValueArray(argv), &rval)) {
          return false;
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
      out.err = Fail(kCodeHandler, *failed);
      if (stop_ != StopReason::kNone) {
        // A stopped environment may be half-way through anything: rebuild it.
        // Dropped outside its lock and realm, and collected at once.
        envs_.erase(task.env_id);
        JS_GC(cx_);
        out.env_gone = true;
      }
    }
    return out;
  }

  std::optional<ResponseError> RunScript(Env& env, Task& task) {
    JSAutoRealm realm(cx_, env.global);
    auto failed = Bounded(env, *task.ctx, [&] {
      JS::CompileOptions options(cx_);
      options.setFileAndLine("script.js", 1);
      JS::SourceText<mozilla::Utf8Unit> src;
      if (!src.init(cx_, task.script->data(), task.script->size(), JS::SourceOwnership::Borrowed)) {
        return false;
      }
      JS::RootedValue rval(cx_);
      return JS::Evaluate(cx_, options, src, &rval);
    });
    if (failed) return Fail(kCodeScriptRun, *failed);
    JS::RootedValue handler(cx_);
    if (!JS_GetProperty(cx_, env.global, "handler", &handler)) {
      return Fail(kCodeNoHandler, TakeException(cx_));
    }
    if (!handler.isObject() || !JS::IsCallable(&handler.toObject())) {
      return service::New400Response(kCodeNoHandler, "%s", kHandlerNotFound);
    }
    env.handler = handler;
    env.script = *task.script;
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
        auto failed = Bounded(*env, *task.ctx, [&] {
          JS::RootedScript script(cx_, JS::InstantiateGlobalStencil(cx_, inst, stencil.get()));
          JS::RootedValue rval(cx_);
          return script && JS_ExecuteScript(cx_, script, &rval);
        });
        if (failed) return Fail(kCodeLibraries, "run " + name + ": " + *failed);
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

  static bool OnInterrupt(JSContext* cx) {
    ScriptThread* t = tls_thread;
    if (!t || !t->current_) return true;
    if (SteadyClock::now() >= t->deadline_) {
      t->stop_ = StopReason::kTime;
      return false;
    }
    if (js::GetGCHeapUsageForObjectZone(t->current_->global) > t->memory_bytes_) {
      t->stop_ = StopReason::kMemory;
      return false;
    }
    // What the environment's things hold outside the engine heap (text of
    // long strings, array buffer contents, object slots) is only had by
    // walking the zone, so that is done less often.
    auto now = SteadyClock::now();
    if (now >= t->next_walk_) {
      JS::TabSizes sizes;
      JS::RootedObject global(cx, t->current_->global);
      if (JS::AddSizeOfTab(cx, global, MallocSize, nullptr, &sizes) &&
          sizes.objects_ + sizes.strings_ + sizes.private_ + sizes.other_ > t->memory_bytes_) {
        t->stop_ = StopReason::kMemory;
        return false;
      }
      // The next walk after at least ten times this one's length.
      t->next_walk_ = SteadyClock::now() + std::max<SteadyClock::duration>(
                                               kWalkInterval, (SteadyClock::now() - now) * 10);
    }
    return true;
  }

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
      if (line.size() > kMaxConsoleLine) line.resize(kMaxConsoleLine);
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
    std::unique_lock lk(t->mu_);
    // Woken early only by shutdown.
    t->cv_.wait_until(lk, std::min(want, t->deadline_), [&] { return t->stopping_; });
    if (t->stopping_ || SteadyClock::now() < want) {
      t->stop_ = StopReason::kTime;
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

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Task>> queue_;
  bool stopping_ = false;
  std::thread thread_;

  // Owned by the script thread.
  JSContext* cx_ = nullptr;
  std::vector<std::pair<std::string, RefPtr<JS::Stencil>>> stencils_;
  std::unordered_map<uint64_t, std::unique_ptr<Env>> envs_;
  Env* current_ = nullptr;
  service::logger::Entry log_;
  StopReason stop_ = StopReason::kNone;
  SteadyClock::time_point deadline_{};
  SteadyClock::time_point next_walk_{};
  std::atomic<bool> running_{false};
};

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
  };

  Options options;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> encoded;
  std::vector<std::unique_ptr<ScriptThread>> threads;

  mutable std::mutex mu;
  std::unordered_map<std::string, Entry> cache;
  std::vector<size_t> envs_per_thread;
  uint64_t next_env = 1;

  std::mutex purge_mu;
  std::condition_variable purge_cv;
  bool stopping = false;
  std::thread purger;

  SteadyClock::time_point Now() const { return options.now ? options.now() : SteadyClock::now(); }

  void Drop(const Entry& e) {
    auto task = std::make_unique<Task>();
    task->kind = Task::Kind::kDrop;
    task->env_id = e.env_id;
    threads[e.thread]->Post(std::move(task));
  }

  // mu held.
  void ForgetLocked(std::unordered_map<std::string, Entry>::iterator it) {
    --envs_per_thread[it->second.thread];
    cache.erase(it);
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
      if (now - it->second.last_use >= options.ttl) {
        Drop(it->second);
        ForgetLocked(it);
      }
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
  }
};

Runner::Runner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runner::~Runner() = default;

Result<std::unique_ptr<Runner>> Runner::New(Options options, std::vector<Bundle> bundles) {
  if (options.threads == 0) options.threads = 1;
  if (options.timeout.count() <= 0) options.timeout = std::chrono::milliseconds(1000);
  if (options.memory_mib == 0) options.memory_mib = 64;
  if (!InitEngine()) return service::InternalError("script engine: initialisation failed");

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  auto encoded = CompileBundles(bundles);
  if (!encoded.ok()) return std::move(encoded).error();
  impl->encoded = std::move(encoded).value();

  for (size_t i = 0; i < impl->options.threads; ++i) {
    auto t = std::make_unique<ScriptThread>(impl->encoded, impl->options.timeout,
                                            impl->options.memory_mib << 20);
    if (auto st = t->Start(); !st.ok()) return st.error();
    ScriptThread::Watchdog::Instance().Add(t.get());
    impl->threads.push_back(std::move(t));
  }
  impl->envs_per_thread.assign(impl->threads.size(), 0);

  Impl* raw = impl.get();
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

Result<json> Runner::Eval(const service::Context& ctx, const std::string& script,
                          const json& value) {
  return Run(ctx, script, std::vector<json>{value});
}

Result<json> Runner::Run(const service::Context& ctx, const std::string& script,
                         const std::vector<json>& args) {
  Impl& im = *impl_;
  std::string md5 = Md5Hex(script);
  Impl::Entry entry{};
  {
    std::lock_guard lk(im.mu);
    auto now = im.Now();
    auto it = im.cache.find(md5);
    if (it != im.cache.end() && now - it->second.last_use >= im.options.ttl) {
      im.Drop(it->second);
      im.ForgetLocked(it);
      it = im.cache.end();
    }
    if (it == im.cache.end()) {
      size_t t = im.PickThreadLocked();
      it = im.cache.emplace(md5, Impl::Entry{im.next_env++, t, now}).first;
      ++im.envs_per_thread[t];
    }
    it->second.last_use = now;
    entry = it->second;
  }

  auto task = std::make_unique<Task>();
  task->env_id = entry.env_id;
  task->md5 = md5;
  task->script = &script;
  task->args = &args;
  task->ctx = &ctx;
  auto done = task->done.get_future();
  im.threads[entry.thread]->Post(std::move(task));
  Outcome out = done.get();

  if (out.env_gone) {
    std::lock_guard lk(im.mu);
    auto it = im.cache.find(md5);
    if (it != im.cache.end() && it->second.env_id == entry.env_id) im.ForgetLocked(it);
  }
  if (out.err) return std::move(*out.err);
  return std::move(out.value);
}

void Runner::Purge() { impl_->Purge(); }

size_t Runner::Environments() const {
  std::lock_guard lk(impl_->mu);
  return impl_->cache.size();
}

}  // namespace scripting
