#pragma once
// A gRPC server in the test process that answers every call with scripted raw messages and a
// final status: for stream framings the fake service does not produce (empty chunks, data after
// the last chunk, a stream that stalls). Each call of a method takes the next reply of its
// script; an empty script answers UNIMPLEMENTED.

#include <chrono>
#include <deque>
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

class ScriptedServer {
 public:
  struct Reply {
    std::vector<std::string> messages;  // raw payloads, sent in order
    grpc::Status status;
    bool stall = false;  // after the messages, send nothing more until the client cancels
  };

  ScriptedServer() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  // Calls still open (stalled ones whose client is gone) are cancelled after a second.
  ~ScriptedServer() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1)); }

  [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  void script(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(service_.mu);
    for (auto& reply : replies) service_.scripts[path].push_back(std::move(reply));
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
    void OnReadDone(bool) override { write_next(); }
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
