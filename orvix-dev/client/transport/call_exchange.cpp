#include "orvix-dev/client/transport/call_exchange.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

#include "platform/debug_form.h"
#include "platform/tasks/this_task.h"

namespace orvix_dev::client::vcs {

GrpcStatus stream_idle(std::chrono::milliseconds limit) {
  return GrpcStatus::local(grpc::StatusCode::DEADLINE_EXCEEDED, "stream idle for " + orvix::platform::debug_duration(limit));
}

namespace {

using GenericStub = grpc::TemplatedGenericStub<RequestFrame, ResponseFrame>;

GrpcStatus cancelled_before_start() { return GrpcStatus::local(grpc::StatusCode::CANCELLED, "call cancelled before it started"); }

// The status of a failed attempt with the response's metadata added (carried, not printed).
GrpcStatus failed_status(const grpc::Status& status, const grpc::ClientContext& context) {
  GrpcStatus out = GrpcStatus::from_grpc(status);
  for (const auto& [key, value] : context.GetServerInitialMetadata()) {
    out.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  for (const auto& [key, value] : context.GetServerTrailingMetadata()) {
    out.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

// Completion of one reactor: OnDone stores the status and wakes the waiting task, under the lock
// so that the task cannot free the reactor before OnDone is through with it. The task owns the
// reactor and always waits for OnDone: the reactor's ClientContext holds the channel, and the
// channel's last reference must never be dropped on one of gRPC's callback threads (the
// channel's destruction would then join that thread from itself).
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status status;

  void finish(const grpc::Status& s) {
    std::lock_guard lock(mu);
    status = s;
    done = true;
    cv.notify_all();
  }
  grpc::Status wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    return status;
  }
};

class UnaryReactor final : public grpc::ClientUnaryReactor {
 public:
  explicit UnaryReactor(RequestFrame request) : request(std::move(request)) {}

  void OnDone(const grpc::Status& status) override { completion.finish(status); }

  grpc::ClientContext context;
  RequestFrame request;
  ResponseFrame response;
  Completion completion;
};

// One reactor for both stream kinds. Client stream: every write is chained from OnWriteDone and
// the one read is issued before the start, so no hold is needed. Server stream: the request is
// written with StartWriteLast before the start; reads are issued by the task (outside the
// reactions), so the stream carries one hold until the task issues no more reads.
class StreamReactor final : public grpc::ClientBidiReactor<RequestFrame, ResponseFrame> {
 public:
  StreamReactor(std::vector<RequestFrame> requests, bool server_stream)
      : requests(std::move(requests)), server_stream(server_stream) {}

  void OnWriteDone(bool ok) override {
    if (!ok || server_stream) return;  // a failed write: the status arrives with OnDone
    {
      std::lock_guard lock(mu);
      last_progress = std::chrono::steady_clock::now();
    }
    if (++next_write < requests.size()) {
      StartWrite(&requests[next_write]);
    } else {
      StartWritesDone();
    }
  }

  void OnReadDone(bool ok) override {
    bool release_hold = false;
    {
      std::lock_guard lock(mu);
      read_pending = false;
      if (ok) {
        read_ready = true;
      } else {
        read_ended = true;
        release_hold = std::exchange(hold, false);
      }
    }
    cv.notify_all();
    if (release_hold) RemoveHold();
  }

  // Notifies under the lock, as Completion does.
  void OnDone(const grpc::Status& status) override {
    std::lock_guard lock(mu);
    final_status = status;
    done = true;
    cv.notify_all();
  }

  grpc::ClientContext context;
  std::vector<RequestFrame> requests;
  std::size_t next_write = 0;
  const bool server_stream;
  ResponseFrame response;

  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;          // guarded by mu
  bool read_pending = false;  // guarded by mu
  bool read_ready = false;    // guarded by mu
  bool read_ended = false;    // guarded by mu
  bool done = false;          // guarded by mu
  grpc::Status final_status;  // guarded by mu
  // Client stream: the start, then each completed write (guarded by mu).
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
};

struct CancelOnStop {
  grpc::ClientContext* context;
  void operator()() const { context->TryCancel(); }
};

}  // namespace

std::expected<ResponseFrame, GrpcStatus> unary_exchange(const VcsStub& stub, const Rpc& rpc, RequestFrame request,
                                                        const std::stop_token& stop) {
  if (stop.stop_requested()) return std::unexpected(cancelled_before_start());
  auto reactor = std::make_shared<UnaryReactor>(std::move(request));
  stub.authorize(reactor->context);
  reactor->context.set_deadline(std::chrono::system_clock::now() + stub.channel().unary_timeout);
  GenericStub generic(stub.channel().grpc);
  generic.PrepareUnaryCall(&reactor->context, std::string(rpc.path), grpc::StubOptions(), &reactor->request, &reactor->response,
                           reactor.get());
  reactor->StartCall();
  grpc::Status status;
  {
    std::stop_callback on_stop(stop, CancelOnStop{&reactor->context});
    const orvix::platform::this_task::BlockingWait blocking;
    status = reactor->completion.wait();
  }
  if (!status.ok()) return std::unexpected(failed_status(status, reactor->context));
  return std::move(reactor->response);
}

std::expected<ResponseFrame, GrpcStatus> client_stream_exchange(const VcsStub& stub, const Rpc& rpc,
                                                                std::vector<RequestFrame> requests, const std::stop_token& stop,
                                                                StreamIdleLimit idle_limit) {
  if (stop.stop_requested()) return std::unexpected(cancelled_before_start());
  auto reactor = std::make_shared<StreamReactor>(std::move(requests), /*server_stream=*/false);
  stub.authorize(reactor->context);
  GenericStub generic(stub.channel().grpc);
  generic.PrepareBidiStreamingCall(&reactor->context, std::string(rpc.path), grpc::StubOptions(), reactor.get());
  if (reactor->requests.empty()) {
    reactor->StartWritesDone();
  } else {
    reactor->StartWrite(&reactor->requests.front());
  }
  reactor->StartRead(&reactor->response);
  reactor->last_progress = std::chrono::steady_clock::now();
  reactor->StartCall();
  grpc::Status status;
  bool idle = false;
  {
    std::stop_callback on_stop(stop, CancelOnStop{&reactor->context});
    const orvix::platform::this_task::BlockingWait blocking;
    std::unique_lock lock(reactor->mu);
    if (!idle_limit) {
      reactor->cv.wait(lock, [&] { return reactor->done; });
    }
    while (!reactor->done) {
      // Each completed write moves the deadline on; a wake-up at an old one waits again.
      const auto deadline = reactor->last_progress + *idle_limit;
      if (std::chrono::steady_clock::now() >= deadline) {
        idle = true;
        lock.unlock();
        reactor->context.TryCancel();
        lock.lock();
        reactor->cv.wait(lock, [&] { return reactor->done; });
        break;
      }
      reactor->cv.wait_until(lock, deadline);
    }
    status = reactor->final_status;
  }
  if (idle && !status.ok()) return std::unexpected(stream_idle(*idle_limit));
  if (!status.ok()) return std::unexpected(failed_status(status, reactor->context));
  if (!reactor->read_ready) reactor->response.reset();
  return std::move(reactor->response);
}

struct ServerStreamExchange::State {
  std::shared_ptr<StreamReactor> reactor;
  std::unique_ptr<std::stop_callback<CancelOnStop>> on_stop;
  std::optional<GrpcStatus> cancelled;  // stop requested before the start
  StreamIdleLimit idle_limit;
  // Set by close: the stream's final status (none when it ended OK), repeated by `next`.
  bool closed = false;
  std::optional<GrpcStatus> closed_error;
};

ServerStreamExchange::ServerStreamExchange(const VcsStub& stub, const Rpc& rpc, RequestFrame request, std::stop_token stop,
                                           StreamIdleLimit idle_limit)
    : state_(std::make_unique<State>()) {
  state_->idle_limit = idle_limit;
  if (stop.stop_requested()) {
    state_->cancelled = cancelled_before_start();
    return;
  }
  std::vector<RequestFrame> requests;
  requests.push_back(std::move(request));
  auto reactor = std::make_shared<StreamReactor>(std::move(requests), /*server_stream=*/true);
  stub.authorize(reactor->context);
  GenericStub generic(stub.channel().grpc);
  generic.PrepareBidiStreamingCall(&reactor->context, std::string(rpc.path), grpc::StubOptions(), reactor.get());
  reactor->StartWriteLast(&reactor->requests.front(), grpc::WriteOptions());
  reactor->hold = true;
  reactor->AddHold();
  reactor->StartCall();
  state_->reactor = std::move(reactor);
  state_->on_stop = std::make_unique<std::stop_callback<CancelOnStop>>(std::move(stop), CancelOnStop{&state_->reactor->context});
}

ServerStreamExchange::~ServerStreamExchange() { close(); }

ServerStreamExchange::ServerStreamExchange(ServerStreamExchange&&) noexcept = default;

ServerStreamExchange& ServerStreamExchange::operator=(ServerStreamExchange&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

std::expected<std::optional<ResponseFrame>, GrpcStatus> ServerStreamExchange::next() {
  if (!state_) return std::unexpected(GrpcStatus::local(grpc::StatusCode::CANCELLED, "stream closed"));
  if (state_->cancelled) return std::unexpected(*state_->cancelled);
  if (state_->closed) {
    if (state_->closed_error) return std::unexpected(*state_->closed_error);
    return std::optional<ResponseFrame>();
  }
  StreamReactor& r = *state_->reactor;
  bool start_read = false;
  {
    std::unique_lock lock(r.mu);
    if (!r.read_ended && !r.read_pending && !r.read_ready && r.hold) {
      r.read_pending = true;
      start_read = true;
    }
  }
  if (start_read) r.StartRead(&r.response);
  // The idle limit counts from here: time the caller spent between messages is not the stream's.
  const StreamIdleLimit limit = state_->idle_limit;
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  auto wait_for = [&](std::unique_lock<std::mutex>& lock, auto ready) {
    if (!limit) {
      r.cv.wait(lock, ready);
      return true;
    }
    return r.cv.wait_until(lock, deadline, ready);
  };
  const orvix::platform::this_task::BlockingWait blocking;
  std::unique_lock lock(r.mu);
  bool progressed = wait_for(lock, [&] { return !r.read_pending; });
  if (progressed && r.read_ready) {
    r.read_ready = false;
    ResponseFrame frame = std::move(r.response);
    r.response.reset();
    return frame;
  }
  if (progressed) progressed = wait_for(lock, [&] { return r.done; });
  if (!progressed) {
    lock.unlock();
    close();
    state_->closed_error = stream_idle(*limit);
    return std::unexpected(*state_->closed_error);
  }
  if (r.final_status.ok()) return std::optional<ResponseFrame>();
  lock.unlock();
  return std::unexpected(failed_status(r.final_status, r.context));
}

void ServerStreamExchange::close() {
  if (!state_ || !state_->reactor) return;
  StreamReactor& r = *state_->reactor;
  bool release_hold = false;
  {
    std::unique_lock lock(r.mu);
    if (!r.done) {
      lock.unlock();
      r.context.TryCancel();
      lock.lock();
    }
    r.cv.wait(lock, [&] { return !r.read_pending; });
    release_hold = std::exchange(r.hold, false);
  }
  if (release_hold) r.RemoveHold();
  {
    std::unique_lock lock(r.mu);
    r.cv.wait(lock, [&] { return r.done; });
  }
  if (!r.final_status.ok()) state_->closed_error = failed_status(r.final_status, r.context);
  state_->closed = true;
  state_->on_stop.reset();
  state_->reactor.reset();
}

}  // namespace orvix_dev::client::vcs
