#pragma once
// GeneralError: the client's container for failures that have no variant of their own.
//
// It holds one root value (a message, or a wrapped error of any type that has a `display()`),
// optionally layered with context messages. Its causes are the context messages below the top
// one, then the root value, then the root value's own causes.
//   display():   the outermost message only (top context, else the root's text)
//   full_text(): the outermost message, then ": " and each cause's text in order
// A wrapped value can be asked for (`get<E>()`) and taken out (`take<E>()`), through any context.

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace orvix_dev::client {

namespace detail {

template <class E>
concept Displayable = requires(const E& e) {
  { e.display() } -> std::convertible_to<std::string>;
};
template <class E>
concept HasDebug = requires(const E& e) {
  { e.debug() } -> std::convertible_to<std::string>;
};
// A wrapped error may list the texts of its own causes (outermost first).
template <class E>
concept HasCauses = requires(const E& e) {
  { e.cause_texts() } -> std::convertible_to<std::vector<std::string>>;
};

std::string quoted_debug(std::string_view text);

struct ErasedError {
  virtual ~ErasedError() = default;
  virtual std::string text() const = 0;
  virtual std::string debug() const = 0;
  virtual std::vector<std::string> cause_texts() const = 0;
  virtual const std::type_info& type() const = 0;
  virtual std::unique_ptr<ErasedError> clone() const = 0;
};

template <class E>
struct ErasedErrorOf final : ErasedError {
  explicit ErasedErrorOf(E v) : value(std::move(v)) {}
  std::string text() const override { return value.display(); }
  std::string debug() const override {
    if constexpr (HasDebug<E>) {
      return value.debug();
    } else {
      return quoted_debug(value.display());
    }
  }
  std::vector<std::string> cause_texts() const override {
    if constexpr (HasCauses<E>) {
      return value.cause_texts();
    } else {
      return {};
    }
  }
  const std::type_info& type() const override { return typeid(E); }
  std::unique_ptr<ErasedError> clone() const override { return std::make_unique<ErasedErrorOf<E>>(value); }
  E value;
};

}  // namespace detail

class GeneralError {
 public:
  // A root value that is a plain message.
  [[nodiscard]] static GeneralError msg(std::string message);

  // A root value that is an error of any copyable type with `display()`.
  template <class E>
  requires detail::Displayable<E> && std::copy_constructible<E>
  [[nodiscard]] static GeneralError wrap(E error) {
    return GeneralError(std::make_unique<detail::ErasedErrorOf<E>>(std::move(error)));
  }

  GeneralError(const GeneralError& other);
  GeneralError& operator=(const GeneralError& other);
  GeneralError(GeneralError&&) noexcept = default;
  GeneralError& operator=(GeneralError&&) noexcept = default;
  ~GeneralError();

  // Layers a context message on top; it becomes the outermost message.
  [[nodiscard]] GeneralError context(std::string message) &&;

  template <class E>
  [[nodiscard]] bool is() const {
    return root_->type() == typeid(E);
  }
  template <class E>
  [[nodiscard]] const E* get() const {
    if (!is<E>()) return nullptr;
    return &static_cast<const detail::ErasedErrorOf<E>&>(*root_).value;
  }
  template <class E>
  [[nodiscard]] std::optional<E> take() && {
    if (!is<E>()) return std::nullopt;
    return std::move(static_cast<detail::ErasedErrorOf<E>&>(*root_).value);
  }

  // The plain message of the root value when it is one, else none.
  [[nodiscard]] const std::string* message() const;
  [[nodiscard]] const std::vector<std::string>& contexts() const { return contexts_; }

  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::string full_text() const;
  // Every cause below the outermost message, outermost first.
  [[nodiscard]] std::vector<std::string> cause_texts() const;
  // `Error { context: "…", source: <root> }` with contexts, else the root's debug form.
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] std::string debug_form() const { return debug(); }

 private:
  explicit GeneralError(std::unique_ptr<detail::ErasedError> root);

  std::unique_ptr<detail::ErasedError> root_;
  std::vector<std::string> contexts_;  // innermost first
};

}  // namespace orvix_dev::client
