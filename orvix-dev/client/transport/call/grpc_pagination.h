#pragma once
// The page loop of the paged service listings (ListRefs, ListChanges): one lazy stream of items
// over pages that are asked for one at a time, only once the consumer has taken every item of
// the page before. The stream ends at the first empty `next_page_token` or at the first failed
// page, whose error it yields once. A token that the service hands out a second time would make
// the listing loop forever, so it ends the stream with Internal "server returned a page token
// it returned before (unexpected server state)".
//
// Belongs to one task; holds no lock.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "orvix-dev/client/errors/vcs_error.h"
#include "platform/sync/service_call_free.h"

namespace orvix_dev::client {

inline constexpr std::string_view kRepeatedPageToken =
    "server returned a page token it returned before (unexpected server state)";

template <class Item>
struct Page {
  std::vector<Item> items;
  std::vector<std::uint8_t> next_page_token;
};

template <class Item>
class PageStream {
 public:
  // Requests the page for a token (empty for the first page), with its own retries.
  using FetchPage = std::function<std::expected<Page<Item>, VcsError>(const std::vector<std::uint8_t>& token)>;

  explicit PageStream(FetchPage fetch) : fetch_(std::move(fetch)) {}

  // The next item, the error of a failed page (once), or none at the end.
  [[nodiscard]] std::optional<std::expected<Item, VcsError>> next() ORVIX_EXCLUDES(orvix::platform::service_call_free) {
    while (buffered_.empty()) {
      if (pending_error_) {
        VcsError error = std::move(*pending_error_);
        pending_error_.reset();
        return std::expected<Item, VcsError>(std::unexpect, std::move(error));
      }
      if (state_ == State::Finished) return std::nullopt;
      state_ = State::Running;
      auto page = fetch_(token_);
      if (!page) {
        state_ = State::Finished;
        return std::expected<Item, VcsError>(std::unexpect, std::move(page.error()));
      }
      for (auto& item : page->items) buffered_.push_back(std::move(item));
      if (page->next_page_token.empty()) {
        state_ = State::Finished;
        continue;
      }
      seen_tokens_.insert(std::move(token_));
      if (seen_tokens_.contains(page->next_page_token)) {
        // The items of this page still reach the consumer before the error.
        state_ = State::Finished;
        pending_error_ = status_error(grpc::StatusCode::INTERNAL, kRepeatedPageToken);
        continue;
      }
      token_ = std::move(page->next_page_token);
    }
    auto item = std::move(buffered_.front());
    buffered_.pop_front();
    return std::expected<Item, VcsError>(std::move(item));
  }

  // Every item to the end, or the first error.
  [[nodiscard]] std::expected<std::vector<Item>, VcsError> collect() ORVIX_EXCLUDES(orvix::platform::service_call_free) {
    std::vector<Item> items;
    while (auto item = next()) {
      if (!*item) return std::unexpected(std::move(item->error()));
      items.push_back(std::move(**item));
    }
    return items;
  }

 private:
  enum class State { NotStarted, Running, Finished };

  FetchPage fetch_;
  State state_ = State::NotStarted;
  std::vector<std::uint8_t> token_;
  std::set<std::vector<std::uint8_t>> seen_tokens_;
  std::deque<Item> buffered_;
  std::optional<VcsError> pending_error_;
};

}  // namespace orvix_dev::client
