#pragma once

// The bare bidi-stream baseline of the hub benchmarks: a ping server whose
// server end writes first, like the hub, and an echo client as its far end.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "driver/driver.grpc.pb.h"

namespace benchsupport {

// The bare side of the round-trip comparison: a bidi stream on a server of
// its own whose server end pings (the caller writes a message and sleeps until
// the reply arrives), answered by a bare echo client in the peer process. It
// has the hub's shape without the hub: same processes, same direction (server
// writes, driver answers), same callback API on both ends and a caller thread
// woken by a futex, but no request table, identifier or envelope.
class PingService : public driver::DriverService::CallbackService {
 public:
  class Stream : public grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest> {
   public:
    explicit Stream(PingService* owner) : owner_(owner) { StartRead(&in_); }

    // One round trip; false when the stream broke. Like the hub's endpoint,
    // a write still in flight makes the next one wait behind it instead of
    // making the caller wait.
    bool Ping(const std::string& id, const std::string& body, std::string* reply) {
      const uint32_t seen = replies_.load();
      {
        std::lock_guard lock(mu_);
        auto& out = writing_ ? next_ : out_;
        out.set_request(id);
        out.set_command(body);
        if (writing_) {
          queued_ = true;
        } else {
          writing_ = true;
          StartWrite(&out_);
        }
      }
      while (replies_.load() == seen) {
        sleepers_.fetch_add(1);
        if (replies_.load() == seen) {
          syscall(SYS_futex, reinterpret_cast<uint32_t*>(&replies_),
                  FUTEX_WAIT | FUTEX_PRIVATE_FLAG, seen, nullptr, nullptr, 0);
        }
        sleepers_.fetch_sub(1);
      }
      std::lock_guard lock(mu_);
      if (!read_ok_) return false;
      reply->swap(reply_);
      return true;
    }

    void OnReadDone(bool ok) override {
      {
        std::lock_guard lock(mu_);
        read_ok_ = ok;
        if (ok) reply_ = std::move(*in_.mutable_message());
      }
      if (ok) StartRead(&in_);
      replies_.fetch_add(1);
      if (sleepers_.load() > 0) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&replies_), FUTEX_WAKE | FUTEX_PRIVATE_FLAG,
                1, nullptr, nullptr, 0);
      }
      if (!ok) owner_->Lost(this);
    }
    void OnWriteDone(bool) override {
      std::lock_guard lock(mu_);
      if (queued_) {
        queued_ = false;
        out_.Swap(&next_);
        StartWrite(&out_);
        return;
      }
      writing_ = false;
    }
    void OnDone() override { delete this; }

   private:
    PingService* owner_;
    driver::RunResult in_;
    std::mutex mu_;
    driver::RunRequest out_, next_;
    bool writing_ = false;
    bool queued_ = false;
    bool read_ok_ = true;
    std::string reply_;
    std::atomic<uint32_t> replies_{0};
    std::atomic<uint32_t> sleepers_{0};
  };

  grpc::ServerBidiReactor<driver::RunResult, driver::RunRequest>* RunStream(
      grpc::CallbackServerContext*) override {
    auto* s = new Stream(this);
    std::lock_guard lock(mu_);
    streams_.push_back(s);
    return s;
  }

  // The latest stream, or null.
  Stream* Current() {
    std::lock_guard lock(mu_);
    return streams_.empty() ? nullptr : streams_.back();
  }
  // Every live stream, oldest first. A stream serves one caller at a time.
  std::vector<Stream*> Streams() {
    std::lock_guard lock(mu_);
    return streams_;
  }

 private:
  void Lost(Stream* s) {
    {
      std::lock_guard lock(mu_);
      std::erase(streams_, s);
    }
    s->Finish(grpc::Status::OK);
  }
  std::mutex mu_;
  std::vector<Stream*> streams_;
};

// The peer's end of the bare stream: every request comes straight back as a
// reply, nothing decoded or encoded.
class EchoClient : public grpc::ClientBidiReactor<driver::RunResult, driver::RunRequest> {
 public:
  explicit EchoClient(driver::DriverService::Stub* stub) {
    stub->async()->RunStream(&ctx_, this);
    StartRead(&in_);
    StartCall();
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    out_.set_request(in_.request());
    out_.set_message(in_.command());
    StartWrite(&out_);
  }
  void OnWriteDone(bool ok) override {
    if (ok) StartRead(&in_);
  }
  void OnDone(const grpc::Status&) override {}

 private:
  grpc::ClientContext ctx_;
  driver::RunRequest in_;
  driver::RunResult out_;
};

}  // namespace benchsupport
