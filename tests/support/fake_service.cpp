/*
 * Runs a Node child process as the service and talks to it over two channels: pipes for its
 * lifetime and HTTP for commands. start() spawns the child, reads one JSON line from its stdout
 * and takes the URLs and control port from it, so control() has a port only after start() has
 * returned. The child's stdin stays open as long as the object lives, and the destructor closes
 * it, signals the child and reaps it. Failures that the code detects in starting or commanding the
 * service go through fail() and reach the test as exceptions.
 */
#include "tests/support/fake_service.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace orvix::testing {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(30);

// An empty ORVIX_SOURCE_DIR counts as unset, since it would otherwise turn the script path into
// "/tests/...", at the file system root.
std::string source_dir() {
  if (const char* dir = std::getenv("ORVIX_SOURCE_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  return ORVIX_SOURCE_ROOT;  // set by tests/CMakeLists.txt
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("fake service: " + what); }

std::string errno_text(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// Reads one line from `fd`, waiting at most until `deadline`.
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  char c = 0;
  while (true) {
    // The time left is worked out anew on each pass, so bytes that trickle in or interrupted calls
    // can't stretch the total wait. Less than one millisecond rounds down to 0 and counts as timed
    // out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) fail("timed out waiting for the port line");
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      fail(errno_text("poll"));
    }
    if (r == 0) continue;
    // One byte per read keeps the call from blocking after poll() has reported data, however short
    // the piece that arrived.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno_text("read"));
    }
    // End of file shows up only because start() closed its own copy of the pipe's write end; with
    // that copy open, a dead child would look like a slow one until the deadline.
    if (n == 0) fail("exited before printing its port line (see its stderr)");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// libcurl may deliver the body in several pieces, so each is appended. Returning any other count
// than the one received would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::unique_ptr<FakeService> FakeService::start(FakeServiceOptions options) {
  std::string cli = source_dir() + "/tests/fake-service/cli.js";
  std::vector<std::string> args = {"node", cli, "--token", options.token};
  if (options.tls) args.emplace_back("--tls");
  // These pointers refer to the strings in `args`, which must stay unchanged until the spawn; the
  // null pointer marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps the child from inheriting the parent's pipe ends. If it held the write end
  // of its own stdin, closing stdin_fd_ would never give it end of file. The dup2 actions below
  // make copies without that flag.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) fail(errno_text("pipe2"));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    fail(errno_text("pipe2"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    fail(std::string("cannot spawn node: ") + std::strerror(rc));
  }

  // The object owns the process and the stdin pipe before anything below can throw, so each later
  // failure stops the child through the destructor.
  std::unique_ptr<FakeService> service(new FakeService());
  service->pid_ = pid;
  service->stdin_fd_ = in_pipe[1];
  service->token_ = options.token;
  std::string line;
  try {
    line = read_line(out_pipe[0], std::chrono::steady_clock::now() + kStartTimeout);
  } catch (...) {
    ::close(out_pipe[0]);
    throw;  // the destructor stops the process
  }
  ::close(out_pipe[0]);
  auto info = nlohmann::json::parse(line, nullptr, false);
  if (info.is_discarded() || !info.is_object()) fail("unexpected port line: " + line);
  service->base_url_ = info.value("base_url", "");
  service->cert_pem_path_ = info.value("cert_pem_path", "");
  service->control_port_ = info.value("control_port", 0);
  if (service->base_url_.empty() || service->control_port_ == 0) fail("incomplete port line: " + line);
  return service;
}

FakeService::~FakeService() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // kill() with a pid of -1 would signal every process the user may signal, so the unset value
  // must not get past here.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    int status = 0;
    // WNOHANG returns 0 while the child still runs, which leads to the next 10 ms poll. After 5 s
    // SIGKILL ends it, and the blocking wait then reaps it so that no zombie stays behind.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string FakeService::base_url() const { return base_url_; }

std::string FakeService::cert_pem_path() const { return cert_pem_path_; }

const std::string& FakeService::token() const { return token_; }

nlohmann::json FakeService::control(const std::string& method, const nlohmann::json& body) {
  curl_init_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) fail("curl_easy_init failed");
  std::string url = "http://127.0.0.1:" + std::to_string(control_port_) + "/" + method;
  // The default argument `{}` is a null JSON value, which would be sent as "null"; the service
  // gets an empty object instead.
  std::string payload = body.is_null() ? "{}" : body.dump();
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer here, so `payload` has to outlive curl_easy_perform().
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Freed before the checks, because fail() throws and would leak the list.
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) fail("control " + method + ": " + curl_easy_strerror(rc));
  auto doc = nlohmann::json::parse(answer, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    fail("control " + method + ": unexpected answer (HTTP " + std::to_string(status) + "): " + answer);
  }
  if (status != 200 || doc.contains("error")) {
    fail("control " + method + ": " + doc.value("error", std::string("HTTP ") + std::to_string(status)));
  }
  // An answer without "result" gives a null value, not an error.
  return doc.value("result", nlohmann::json());
}

}  // namespace orvix::testing
