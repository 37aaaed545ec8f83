#include "orvix-dev/client/transport/call/call_exchange.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

#include "platform/tasks/this_task.h"
#include "platform/sync/plain_mutex.h"

namespace orvix_dev::client::vcs {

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
  orvix::platform::PlainMutex mu;
  std::condition_variable cv;
  bool done ORVIX_GUARDED_BY(mu) = false;
  grpc::Status status ORVIX_GUARDED_BY(mu);

  void finish(const grpc::Status& s) {
    orvix::platform::PlainLock lock(mu);
    status = s;
    done = true;
    cv.notify_all();
  }
  grpc::Status wait() {
    orvix::platform::PlainLock lock(mu);
    cv.wait(lock.native(), [&]() ORVIX_REQUIRES(mu) { return done; });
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
// written with StartWriteLast before the start; reads are issued by the owner (outside the
// reactions), so the stream carries one hold until the owner issues no more reads. A callback
// read leaves its callback here; the reaction that knows its outcome calls it outside the lock,
// counted in `delivering` so that the owner frees the reactor only after it returned.
class StreamReactor final : public grpc::ClientBidiReactor<RequestFrame, ResponseFrame> {
 public:
  using Outcome = ServerStreamExchange::Outcome;

  StreamReactor(std::vector<RequestFrame> requests, bool server_stream)
      : requests(std::move(requests)), server_stream(server_stream) {}

  void OnWriteDone(bool ok) override {
    if (!ok || server_stream) return;  // a failed write: the status arrives with OnDone
    if (++next_write < requests.size()) {
      StartWrite(&requests[next_write]);
    } else {
      StartWritesDone();
    }
  }

  void OnReadDone(bool ok) override {
    ServerStreamExchange::ReadCallback callback;
    ResponseFrame frame;
    bool release_hold = false;
    {
      orvix::platform::PlainLock lock(mu);
      read_pending = false;
      if (ok) {
        if (waiter) {
          callback = std::exchange(waiter, nullptr);
          frame = std::move(response);
          response.reset();
          ++delivering;
        } else {
          read_ready = true;
        }
      } else {
        // The stream has ended: a waiting callback gets the final status from OnDone.
        read_ended = true;
        response.reset();
        release_hold = std::exchange(hold, false);
      }
      cv.notify_all();
    }
    if (release_hold) RemoveHold();
    if (callback) deliver(std::move(callback), std::optional<ResponseFrame>(std::move(frame)));
  }

  // Notifies under the lock, as Completion does.
  void OnDone(const grpc::Status& status) override {
    ServerStreamExchange::ReadCallback callback;
    std::optional<Outcome> outcome;
    {
      orvix::platform::PlainLock lock(mu);
      final_status = status;
      if (waiter) {
        callback = std::exchange(waiter, nullptr);
        outcome = end_outcome_locked();
        ++delivering;
      }
      done = true;
      cv.notify_all();
    }
    if (callback) deliver(std::move(callback), std::move(*outcome));
  }

  // The outcome of every read once the stream has ended. Needs `mu` and `done`.
  [[nodiscard]] Outcome end_outcome_locked() const ORVIX_REQUIRES(mu) {
    if (final_status.ok()) return std::optional<ResponseFrame>();
    return std::unexpected(failed_status(final_status, context));
  }

  grpc::ClientContext context;
  std::vector<RequestFrame> requests;
  std::size_t next_write = 0;
  const bool server_stream;
  ResponseFrame response;

  orvix::platform::PlainMutex mu;
  std::condition_variable cv;
  bool hold ORVIX_GUARDED_BY(mu) = false;
  bool read_pending ORVIX_GUARDED_BY(mu) = false;
  bool read_ready ORVIX_GUARDED_BY(mu) = false;
  bool read_ended ORVIX_GUARDED_BY(mu) = false;
  bool done ORVIX_GUARDED_BY(mu) = false;
  grpc::Status final_status ORVIX_GUARDED_BY(mu);
  // Server stream reads: the callback of a pending callback read and the callbacks running now.
  ServerStreamExchange::ReadCallback waiter ORVIX_GUARDED_BY(mu);
  int delivering ORVIX_GUARDED_BY(mu) = 0;

 private:
  void deliver(ServerStreamExchange::ReadCallback callback, Outcome outcome) {
    callback(std::move(outcome));
    callback = nullptr;  // what it holds goes before the owner may free this reactor
    orvix::platform::PlainLock lock(mu);
    --delivering;
    cv.notify_all();
  }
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
                                                                std::vector<RequestFrame> requests, const std::stop_token& stop) {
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
  reactor->StartCall();
  grpc::Status status;
  bool read_ready = false;
  {
    std::stop_callback on_stop(stop, CancelOnStop{&reactor->context});
    const orvix::platform::this_task::BlockingWait blocking;
    orvix::platform::PlainLock lock(reactor->mu);
    reactor->cv.wait(lock.native(), [&]() ORVIX_REQUIRES(reactor->mu) { return reactor->done; });
    status = reactor->final_status;
    read_ready = reactor->read_ready;
  }
  if (!status.ok()) return std::unexpected(failed_status(status, reactor->context));
  if (!read_ready) reactor->response.reset();
  return std::move(reactor->response);
}

struct ServerStreamExchange::State {
  std::shared_ptr<StreamReactor> reactor;
  std::unique_ptr<std::stop_callback<CancelOnStop>> on_stop;
  std::optional<GrpcStatus> cancelled;  // stop requested before the start
  // Set by close: the stream's final status (none when it ended OK), repeated by every read.
  bool closed = false;
  std::optional<GrpcStatus> closed_error;

  // The outcome of a read that needs no stream: cancelled before the start, or closed.
  [[nodiscard]] std::optional<Outcome> without_stream() const {
    if (cancelled) return std::unexpected(*cancelled);
    if (!closed) return std::nullopt;
    if (closed_error) return std::unexpected(*closed_error);
    return std::optional<ResponseFrame>();
  }
};

namespace {

GrpcStatus stream_closed() { return GrpcStatus::local(grpc::StatusCode::CANCELLED, "stream closed"); }

}  // namespace

ServerStreamExchange::ServerStreamExchange(const VcsStub& stub, const Rpc& rpc, RequestFrame request, std::stop_token stop)
    : state_(std::make_unique<State>()) {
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

ServerStreamExchange::Outcome ServerStreamExchange::next() {
  if (!state_) return std::unexpected(stream_closed());
  if (auto known = state_->without_stream()) return std::move(*known);
  StreamReactor& r = *state_->reactor;
  bool start_read = false;
  {
    orvix::platform::PlainLock lock(r.mu);
    if (!r.read_ended && !r.read_pending && !r.read_ready && r.hold) {
      r.read_pending = true;
      start_read = true;
    }
  }
  if (start_read) r.StartRead(&r.response);
  const orvix::platform::this_task::BlockingWait blocking;
  orvix::platform::PlainLock lock(r.mu);
  r.cv.wait(lock.native(), [&]() ORVIX_REQUIRES(r.mu) { return !r.read_pending; });
  if (r.read_ready) {
    r.read_ready = false;
    ResponseFrame frame = std::move(r.response);
    r.response.reset();
    return frame;
  }
  r.cv.wait(lock.native(), [&]() ORVIX_REQUIRES(r.mu) { return r.done; });
  return r.end_outcome_locked();
}

void ServerStreamExchange::next_async(ReadCallback done) {
  if (!state_) return done(std::unexpected(stream_closed()));
  if (auto known = state_->without_stream()) return done(std::move(*known));
  StreamReactor& r = *state_->reactor;
  std::optional<Outcome> known;
  bool start_read = false;
  {
    orvix::platform::PlainLock lock(r.mu);
    if (r.read_ready) {
      r.read_ready = false;
      known = std::optional<ResponseFrame>(std::move(r.response));
      r.response.reset();
    } else if (r.done) {
      known = r.end_outcome_locked();
    } else {
      r.waiter = std::move(done);
      if (!r.read_ended) {
        r.read_pending = true;
        start_read = true;
      }
    }
  }
  if (known) return done(std::move(*known));
  if (start_read) r.StartRead(&r.response);
}

void ServerStreamExchange::cancel() {
  if (state_ && state_->reactor) state_->reactor->context.TryCancel();
}

void ServerStreamExchange::close() {
  if (!state_ || !state_->reactor) return;
  StreamReactor& r = *state_->reactor;
  bool release_hold = false;
  {
    orvix::platform::PlainLock lock(r.mu);
    if (!r.done) {
      lock.unlock();
      r.context.TryCancel();
      lock.lock();
    }
    r.cv.wait(lock.native(), [&]() ORVIX_REQUIRES(r.mu) { return !r.read_pending; });
    release_hold = std::exchange(r.hold, false);
  }
  if (release_hold) r.RemoveHold();
  Outcome end;
  {
    orvix::platform::PlainLock lock(r.mu);
    r.cv.wait(lock.native(), [&]() ORVIX_REQUIRES(r.mu) { return r.done && r.delivering == 0; });
    end = r.end_outcome_locked();
  }
  if (!end) state_->closed_error = std::move(end).error();
  state_->closed = true;
  state_->on_stop.reset();
  state_->reactor.reset();
}

}  // namespace orvix_dev::client::vcs
