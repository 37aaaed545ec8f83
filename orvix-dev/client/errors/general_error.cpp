/*
 * Implements an error made of one type-erased root value and a stack of context messages, stored
 * innermost first. Display takes the top of that stack, the causes walk down it to the root, and
 * the debug form nests it around the root. Copying clones the root, while moving leaves the source
 * without one, so a moved-from error must be assigned to before it is used again.
 */
#include "orvix-dev/client/errors/general_error.h"

#include "orvix-dev/client/errors/debug_text.h"

namespace orvix_dev::client {

namespace detail {

std::string quoted_debug(std::string_view text) { return debug_text::quoted(text); }

}  // namespace detail

namespace {

// Local to this source file, so get<Message>() matches only roots made by msg(). It has no
// debug(), so its debug form is the quoted text.
struct Message {
  std::string text;
  std::string display() const { return text; }
};

}  // namespace

GeneralError::GeneralError(std::unique_ptr<detail::ErasedError> root) : root_(std::move(root)) {}

GeneralError GeneralError::msg(std::string message) { return wrap(Message{std::move(message)}); }

GeneralError::GeneralError(const GeneralError& other) : root_(other.root_->clone()), contexts_(other.contexts_) {}

GeneralError& GeneralError::operator=(const GeneralError& other) {
  if (this != &other) {
    root_ = other.root_->clone();
    contexts_ = other.contexts_;
  }
  return *this;
}

GeneralError::~GeneralError() = default;

GeneralError GeneralError::context(std::string message) && {
  contexts_.push_back(std::move(message));
  return std::move(*this);
}

const std::string* GeneralError::message() const {
  if (const Message* m = get<Message>()) return &m->text;
  return nullptr;
}

std::string GeneralError::display() const {
  if (!contexts_.empty()) return contexts_.back();
  return root_->text();
}

std::vector<std::string> GeneralError::cause_texts() const {
  std::vector<std::string> causes;
  if (contexts_.empty()) return root_->cause_texts();
  // Starts below the top context, which display() already gives. With contexts {a, b, c} the
  // causes are b, a, then the root. The early return above keeps size() - 1 from wrapping.
  for (std::size_t i = contexts_.size() - 1; i-- > 0;) causes.push_back(contexts_[i]);
  causes.push_back(root_->text());
  for (auto& c : root_->cause_texts()) causes.push_back(std::move(c));
  return causes;
}

std::string GeneralError::full_text() const {
  std::string out = display();
  for (const auto& c : cause_texts()) {
    out += ": ";
    out += c;
  }
  return out;
}

std::string GeneralError::debug() const {
  std::string inner = root_->debug();
  // Each pass wraps the previous result, so the context added last ends up outermost.
  for (const auto& ctx : contexts_) {
    inner = debug_text::DebugRecord("Error").field("context", debug_text::quoted(ctx)).field("source", inner).finish();
  }
  return inner;
}

}  // namespace orvix_dev::client
