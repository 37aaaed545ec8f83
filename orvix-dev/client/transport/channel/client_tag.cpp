#include "orvix-dev/client/transport/channel/client_tag.h"

#include <atomic>
#include <mutex>
#include <string>

namespace orvix_dev::client {

namespace {
std::once_flag g_tag_once;
std::atomic<const std::string*> g_tag{nullptr};
}  // namespace

void record_client_tag(std::string_view tag) {
  // Written once and never freed: readers hold plain views of it.
  std::call_once(g_tag_once, [&] { g_tag.store(new std::string(tag), std::memory_order_release); });
}

std::optional<std::string_view> client_tag() {
  const std::string* tag = g_tag.load(std::memory_order_acquire);
  if (tag == nullptr) return std::nullopt;
  return std::string_view(*tag);
}

}  // namespace orvix_dev::client
