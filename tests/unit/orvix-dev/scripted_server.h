#pragma once
// A gRPC server in the test process that answers every call with scripted raw messages and a
// final status: for stream framings the fake service does not produce (empty chunks, data after
// the last chunk, a stream that stalls, a reply held until the test lets it go). Each call of a
// method takes the next reply of its script; an empty script answers UNIMPLEMENTED. Clients may
// ping as often as they like.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

namespace orvix_dev::client::testing {

// Holds the replies that wait for it until `open`; a reply that comes to it after that goes on
// at once.
class Gate {
 public:
  void open() {
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard lock(mu_);
      opened_ = true;
      waiting.swap(waiting_);
    }
    for (auto& go : waiting) go();
  }
  // Runs `go` when the gate opens (inside this call when it is open).
  void pass(std::function<void()> go) {
    {
      std::lock_guard lock(mu_);
      if (!opened_) {
        waiting_.push_back(std::move(go));
        return;
      }
    }
    go();
  }

 private:
  std::mutex mu_;
  bool opened_ = false;                         // guarded by mu_
  std::vector<std::function<void()>> waiting_;  // guarded by mu_
};

class ScriptedServer {
 public:
  struct Reply {
    std::vector<std::string> messages;  // raw payloads, sent in order
    grpc::Status status;
    bool stall = false;  // after the messages, send nothing more until the client cancels
    // Nothing is sent before this gate opens (a client that cancels meanwhile is answered
    // then). The server's destructor opens every gate of its scripts.
    std::shared_ptr<Gate> gate = nullptr;
  };

  ScriptedServer() {
    grpc::ServerBuilder builder;
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 0);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  // Calls still open (stalled ones whose client is gone) are cancelled after a second.
  ~ScriptedServer() {
    std::vector<std::shared_ptr<Gate>> gates;
    {
      std::lock_guard lock(service_.mu);
      gates = service_.gates;
    }
    for (const auto& gate : gates) gate->open();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }

  [[nodiscard]] int port() const { return port_; }

  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  void script(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(service_.mu);
    for (auto& reply : replies) {
      if (reply.gate) service_.gates.push_back(reply.gate);
      service_.scripts[path].push_back(std::move(reply));
    }
  }
  [[nodiscard]] int calls(const std::string& path) {
    std::lock_guard lock(service_.mu);
    return service_.calls[path];
  }

 private:
  struct Service : grpc::CallbackGenericService {
    std::mutex mu;
    std::map<std::string, std::deque<Reply>> scripts;  // guarded by mu
    std::map<std::string, int> calls;                  // guarded by mu
    std::vector<std::shared_ptr<Gate>> gates;          // guarded by mu

    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
      Reply reply{{}, grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no script")};
      {
        std::lock_guard lock(mu);
        ++calls[context->method()];
        auto& script = scripts[context->method()];
        if (!script.empty()) {
          reply = std::move(script.front());
          script.pop_front();
        }
      }
      return new Reactor(std::move(reply));
    }
  };

  // Reads the request, then writes the scripted messages one after the other and finishes.
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    explicit Reactor(Reply reply) : reply_(std::move(reply)) { StartRead(&request_); }
    void OnReadDone(bool) override {
      if (!reply_.gate) return write_next();
      // Answered once the gate opens; a call cancelled meanwhile finishes then.
      reply_.gate->pass([this] {
        bool cancelled = false;
        {
          std::lock_guard lock(mu_);
          cancelled = cancelled_;
        }
        if (cancelled) return finish(grpc::Status(grpc::StatusCode::CANCELLED, "client went away"));
        write_next();
      });
    }
    void OnWriteDone(bool ok) override {
      if (!ok) {
        finish(grpc::Status(grpc::StatusCode::CANCELLED, "client went away"));
        return;
      }
      write_next();
    }
    void OnCancel() override {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      if (stalled_) finish_locked(grpc::Status(grpc::StatusCode::CANCELLED, "client went away"));
    }
    void OnDone() override { delete this; }

   private:
    void finish(const grpc::Status& status) {
      std::lock_guard lock(mu_);
      finish_locked(status);
    }
    void finish_locked(const grpc::Status& status) {
      if (!finished_) {
        finished_ = true;
        Finish(status);
      }
    }
    void write_next() {
      if (next_ == reply_.messages.size()) {
        if (reply_.stall) {
          std::lock_guard lock(mu_);
          stalled_ = true;
          if (cancelled_) finish_locked(grpc::Status(grpc::StatusCode::CANCELLED, "client went away"));
          return;
        }
        finish(reply_.status);
        return;
      }
      const std::string& payload = reply_.messages[next_++];
      grpc::Slice slice(payload.data(), payload.size());
      out_ = grpc::ByteBuffer(&slice, 1);
      StartWrite(&out_);
    }

    Reply reply_;
    std::mutex mu_;
    bool stalled_ = false;    // guarded by mu_
    bool cancelled_ = false;  // guarded by mu_
    bool finished_ = false;   // guarded by mu_
    std::size_t next_ = 0;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer out_;
  };

  Service service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace orvix_dev::client::testing
