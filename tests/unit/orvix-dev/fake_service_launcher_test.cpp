// The C++ launcher of the fake service: start, control, REST over plaintext and TLS.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/support/fake_service.h"

namespace {

using orvix::testing::FakeService;
using orvix::testing::FakeServiceOptions;

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct Answer {
  long status = 0;
  std::string body;
};

Answer rest_get(const std::string& url, const std::string& token, const std::string& ca_file = {}) {
  Answer answer;
  CURL* h = curl_easy_init();
  std::string auth = "authorization: Bearer " + token;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) answer.body = curl_easy_strerror(rc);
  return answer;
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
  EXPECT_EQ(journal["entries"].size(), 2u);
}

TEST(FakeServiceLauncher, ControlErrorsThrow) {
  auto fake = FakeService::start({.tls = false, .token = "other"});
  EXPECT_EQ(fake->token(), "other");
  EXPECT_THROW(fake->control("no_such_method"), std::runtime_error);
  EXPECT_THROW(fake->control("seed", {{"org", "acme"}}), std::runtime_error);
}

TEST(FakeServiceLauncher, TlsUsesTheGeneratedCertificate) {
  auto fake = FakeService::start({.tls = true});
  EXPECT_EQ(fake->base_url().rfind("https://127.0.0.1:", 0), 0u);
  ASSERT_TRUE(std::filesystem::exists(fake->cert_pem_path()));
  fake->control("seed", {{"org", "acme"}, {"name", "web"}});
  auto ok = rest_get(fake->base_url() + "/v1/acme/web", "test-token", fake->cert_pem_path());
  EXPECT_EQ(ok.status, 200) << ok.body;
}

}  // namespace
