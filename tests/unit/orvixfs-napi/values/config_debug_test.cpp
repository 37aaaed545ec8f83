/*
 * Fills a config with an access token, a repo and a nested disk cache, then checks that its debug
 * text hides the token yet still shows ordinary values.
 */
#include <gtest/gtest.h>

#include "orvixfs-napi/values/config.h"

namespace orvixfs_napi {
namespace {

TEST(ConfigDebugForm, NeverShowsTheAccessToken) {
  JsOrvixFileSystemConfig config;
  config.org = "acme";
  config.access_token = "tok-SECRET-123";
  config.layout = "{}";
  JsRepoConfig repo;
  repo.name = "web";
  repo.mode = "ro";
  repo.at.emplace().bookmark = "main";
  config.repos.push_back(repo);
  config.cache.emplace().disk_cache.emplace().path = "/c";
  const std::string form = config.debug_form();
  // Searching for the middle of the token also catches a form that prints only part of it.
  EXPECT_EQ(form.find("SECRET"), std::string::npos) << form;
  EXPECT_NE(form.find("<redacted>"), std::string::npos) << form;
  EXPECT_NE(form.find("\"acme\""), std::string::npos) << form;
  EXPECT_NE(form.find("\"main\""), std::string::npos) << form;
}

}  // namespace
}  // namespace orvixfs_napi
