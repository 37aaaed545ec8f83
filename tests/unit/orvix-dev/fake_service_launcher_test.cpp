// The C++ launcher of the fake service: start, control, REST over plaintext and TLS.
#include <curl/curl.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tests/support/fake_service.h"

namespace {

using orvix::testing::FakeService;
using orvix::testing::FakeServiceOptions;

// libcurl may deliver one body in several pieces, so each piece is appended to the string behind
// `out`. The return value has to equal the bytes offered: a different count makes libcurl stop the
// transfer with a write error.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// `status` stays 0 when no HTTP response arrived; `body` then holds libcurl's error text instead
// of a reply.
struct Answer {
  long status = 0;
  std::string body;
};

// Does one blocking GET with a bearer token. `ca_file` is needed for a TLS fake, whose generated
// certificate is not in the system's trust store.
Answer rest_get(const std::string& url, const std::string& token, const std::string& ca_file = {}) {
  Answer answer;
  CURL* h = curl_easy_init();
  std::string auth = "authorization: Bearer " + token;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // "*" turns proxies off for every host, so proxy variables in the environment cannot divert the
  // loopback request.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  // libcurl keeps a pointer to the header list rather than a copy, so the list is freed only after
  // the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  // The error text replaces any partial body, so a failed status check that prints `body` shows
  // the reason.
  if (rc != CURLE_OK) answer.body = curl_easy_strerror(rc);
  return answer;
}

// One unary call through gRPC C++ with raw message bytes: {status code, reply bytes}.
std::pair<grpc::StatusCode, std::string> raw_call(FakeService& fake, const std::string& method, const std::string& request,
                                                  const std::string& token) {
  std::string target = fake.base_url().substr(fake.base_url().find("://") + 3);
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  // A certificate path is what selects TLS here; that PEM file then serves as the only root the
  // channel accepts.
  if (!fake.cert_pem_path().empty()) {
    std::ifstream in(fake.cert_pem_path());
    std::stringstream pem;
    pem << in.rdbuf();
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = pem.str();
    creds = grpc::SslCredentials(ssl);
  }
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  grpc::GenericStub stub(grpc::CreateCustomChannel(target, creds, args));
  grpc::ClientContext context;
  context.AddMetadata("authorization", "Bearer " + token);
  grpc::Slice slice(request);
  grpc::ByteBuffer in(&slice, 1);
  grpc::ByteBuffer out;
  // The callback completes the promise, possibly on a gRPC thread. Waiting on the future keeps
  // `context`, `in`, `out` and `done` alive until the call has finished with them.
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, "/orvix.vcs.VCSService/" + method, grpc::StubOptions(), &in, &out,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  grpc::Status status = done.get_future().get();
  std::vector<grpc::Slice> slices;
  std::string reply;
  // The reply may be split over several slices, which are joined in order. A failed call leaves it
  // empty.
  if (status.ok() && out.Dump(&slices).ok()) {
    for (auto& s : slices) reply.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return {status.error_code(), reply};
}

// Encodes a protobuf message with the ID in field 1: the tag byte is (1 << 3) | 2 = 0x0a, then the
// length, then the text. "repo" becomes 0a 04 and four letters. The length is a single byte, which
// is a valid varint up to 127.
std::string policy_request(const std::string& repo_id) {
  return std::string("\x0a") + static_cast<char>(repo_id.size()) + repo_id;
}

TEST(FakeServiceLauncher, SeedsAndAnswersRestOnTheSameOrigin) {
  auto fake = FakeService::start();
  EXPECT_EQ(fake->base_url().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(fake->token(), "test-token");
  auto seeded = fake->control("seed", {{"org", "acme"}, {"name", "web"}, {"files", {{"README.md", "hi\n"}}}});
  ASSERT_TRUE(seeded.contains("repo_id"));

  auto ok = rest_get(fake->base_url() + "/v1/acme/web", "test-token");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(ok.body.find(seeded["repo_id"].get<std::string>()), std::string::npos);
  EXPECT_EQ(rest_get(fake->base_url() + "/v1/acme/web", "wrong").status, 401);

  auto journal = fake->control("journal", {{"kind", "rest"}});
  // The accepted and the refused lookup both count, so a 401 is journaled too. The gRPC calls come
  // after this check.
  EXPECT_EQ(journal["entries"].size(), 2u);

  std::string repo_id = seeded["repo_id"];
  auto [code, reply] = raw_call(*fake, "GetApplyOpsPolicy", policy_request(repo_id), "test-token");
  EXPECT_EQ(code, grpc::StatusCode::OK);
  // 0x08 is the tag of field 1 as a varint, and 0x01 is true.
  EXPECT_EQ(reply, std::string("\x08\x01"));  // inline_data_enabled
  EXPECT_EQ(raw_call(*fake, "GetApplyOpsPolicy", policy_request(repo_id), "wrong").first, grpc::StatusCode::UNAUTHENTICATED);
}

TEST(FakeServiceLauncher, ControlErrorsThrow) {
  auto fake = FakeService::start({.tls = false, .token = "other"});
  EXPECT_EQ(fake->token(), "other");
  EXPECT_THROW(fake->control("no_such_method"), std::runtime_error);
  // A seed needs a name as well as an organisation; the service's refusal surfaces as an
  // exception.
  EXPECT_THROW(fake->control("seed", {{"org", "acme"}}), std::runtime_error);
}

TEST(FakeServiceLauncher, TlsUsesTheGeneratedCertificate) {
  auto fake = FakeService::start({.tls = true});
  EXPECT_EQ(fake->base_url().rfind("https://127.0.0.1:", 0), 0u);
  ASSERT_TRUE(std::filesystem::exists(fake->cert_pem_path()));
  fake->control("seed", {{"org", "acme"}, {"name", "web"}});
  auto ok = rest_get(fake->base_url() + "/v1/acme/web", "test-token", fake->cert_pem_path());
  EXPECT_EQ(ok.status, 200) << ok.body;
  // The gRPC request carries a repository ID, not a name, so the ID is first read back through the
  // control channel.
  auto seeded = fake->control("repo_state", {{"repo", "acme/web"}});
  EXPECT_EQ(raw_call(*fake, "GetApplyOpsPolicy", policy_request(seeded["repo_id"]), "test-token").first, grpc::StatusCode::OK);
}

}  // namespace
