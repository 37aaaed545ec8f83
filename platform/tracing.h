#pragma once
// Structured logging: events and spans with a level, a target (the module path), a message and
// named JSON-typed fields, delivered to one subscriber. Nothing here writes anywhere by itself.
//
//   ORVIX_WARN("orvix_dev::client::retry", "retrying gRPC call after transient error",
//              {"grpc_code", description}, {"retry_after", debug_duration(delay)});
//
//   auto span = ORVIX_SPAN(Level::Info, "orvixfs_core::orvix_ll", "OrvixLL::checkpoint", {"org", org});
//   auto entered = span.enter();  // events on this thread now lie inside the span
//
// Each thread has a stack of entered spans. `Context::capture()` copies it (and the thread's
// scoped subscriber); `Context::enter()` re-installs it on another thread, which is what the task
// pool does for every spawned task.
//
// The subscriber is process-wide (`set_global_subscriber`, once) or scoped to a thread
// (`ScopedSubscriber`, mainly for tests; captured with the context). When no subscriber is
// installed, `enabled()` is one relaxed atomic load and a thread-local read, and the macros
// evaluate none of their fields.

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <source_location>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace orvix::platform::tracing {

enum class Level : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
[[nodiscard]] std::string_view level_name(Level level) noexcept;

// JSON-typed field value (null, bool, signed/unsigned 64-bit integer, double, string, array,
// object with member order kept).
using Value = nlohmann::ordered_json;

struct Field {
  std::string name;
  Value value;
};
using Fields = std::vector<Field>;

// Per-span storage for subscribers. Written only from Subscriber::on_new_span, before the span
// is visible to any other thread; read-only afterwards.
class Extensions {
 public:
  template <class T>
  void insert(T value) {
    entries_.emplace_back(&typeid(T), std::make_shared<T>(std::move(value)));
  }
  template <class T>
  [[nodiscard]] const T* get() const {
    for (const auto& [type, ptr] : entries_)
      if (*type == typeid(T)) return static_cast<const T*>(ptr.get());
    return nullptr;
  }

 private:
  std::vector<std::pair<const std::type_info*, std::shared_ptr<void>>> entries_;
};

// An open span. Immutable once created except for `extensions`, see above.
struct SpanData {
  uint64_t id = 0;  // unique in the process, from 1
  Level level = Level::Info;
  std::string target;
  std::string name;
  Fields fields;                           // as given at creation
  std::shared_ptr<const SpanData> parent;  // null for a root span
  Extensions extensions;
};

class Span;

// Where an event or a new span sits: under the thread's current span, at the root, or under a
// given span.
class Parent {
 public:
  enum class Kind : uint8_t { Current, Root, Explicit };
  [[nodiscard]] static Parent current() noexcept { return Parent(Kind::Current, nullptr); }
  [[nodiscard]] static Parent root() noexcept { return Parent(Kind::Root, nullptr); }
  [[nodiscard]] static Parent of(const Span& span);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::shared_ptr<const SpanData>& span() const noexcept { return span_; }

 private:
  Parent(Kind kind, std::shared_ptr<const SpanData> span) : kind_(kind), span_(std::move(span)) {}
  Kind kind_;
  std::shared_ptr<const SpanData> span_;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;  // empty when the event has none
  const Fields& fields;      // in declared order
  Parent::Kind parent_kind;
  // The span the event starts from: the explicit parent, the thread's current span, or null
  // (a root event, or no span entered).
  const SpanData* parent;
  std::source_location location;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Lowest level this subscriber wants; read when it is installed and on
  // `refresh_global_min_level`.
  [[nodiscard]] virtual Level min_level() const noexcept { return Level::Trace; }
  // False while the subscriber wants nothing at all: spans and events are then not even built.
  // Read at the same times as min_level().
  [[nodiscard]] virtual bool active() const noexcept { return true; }
  // Finer test per target, asked before a span or an event is built.
  [[nodiscard]] virtual bool enabled(Level level, std::string_view target) const noexcept {
    (void)level;
    (void)target;
    return true;
  }
  // On the creating thread, before the span is used anywhere.
  virtual void on_new_span(SpanData& span) { (void)span; }
  // On the emitting thread.
  virtual void on_event(const Event& event) = 0;
};

// Installs the process-wide subscriber; false (and nothing changes) when one is installed.
bool set_global_subscriber(std::shared_ptr<Subscriber> subscriber);
// Reads the process-wide subscriber's min_level() and active() again.
void refresh_global_min_level();

// Makes `subscriber` the current one of this thread (and of tasks spawned from it) while alive.
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(std::shared_ptr<Subscriber> subscriber);
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  std::shared_ptr<Subscriber> previous_;
};

namespace detail {
inline constexpr uint8_t kOff = 5;
extern std::atomic<uint8_t> global_min_level;
extern thread_local uint8_t scoped_min_level;  // kOff + 1 when no scoped subscriber
// Threads with a scoped subscriber now. While there are none, the test reads no thread-local
// (each read of one in a shared object is a call).
extern std::atomic<uint32_t> scoped_threads;
}  // namespace detail

// Cheap test: could an event or span of `level` reach the current subscriber?
[[nodiscard]] inline bool enabled(Level level) noexcept {
  if (detail::scoped_threads.load(std::memory_order_relaxed) == 0) {
    return static_cast<uint8_t>(level) >= detail::global_min_level.load(std::memory_order_relaxed);
  }
  const uint8_t scoped = detail::scoped_min_level;
  const uint8_t min = scoped <= detail::kOff ? scoped : detail::global_min_level.load(std::memory_order_relaxed);
  return static_cast<uint8_t>(level) >= min;
}

// Handle of a span; a none span (disabled, or default-constructed) does nothing.
class Span {
 public:
  Span() = default;
  [[nodiscard]] static Span create(Level level, std::string_view target, std::string_view name, Fields fields = {},
                                   Parent parent = Parent::current());
  // The innermost entered span of this thread (a none span when there is none).
  [[nodiscard]] static Span current();

  [[nodiscard]] bool is_none() const noexcept { return data_ == nullptr; }
  [[nodiscard]] const std::shared_ptr<const SpanData>& data() const noexcept { return data_; }

  // Pushes the span on this thread's stack until the guard goes; leave it on the same thread.
  class Entered {
   public:
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    friend class Span;
    explicit Entered(const SpanData* entered) : entered_(entered) {}
    const SpanData* entered_;
  };
  [[nodiscard]] Entered enter() const;

  template <class F>
  decltype(auto) in_scope(F&& f) const {
    auto entered = enter();
    return std::forward<F>(f)();
  }

 private:
  explicit Span(std::shared_ptr<const SpanData> data) : data_(std::move(data)) {}
  std::shared_ptr<const SpanData> data_;
};

// A thread's tracing context: its stack of entered spans and its scoped subscriber.
class Context {
 public:
  [[nodiscard]] static Context capture();

  // Installs the context on this thread until the guard goes; the thread's own is restored then.
  class Entered {
   public:
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    friend class Context;
    explicit Entered(const Context& context);
    std::vector<std::shared_ptr<const SpanData>> saved_stack_;
    std::shared_ptr<Subscriber> saved_subscriber_;
  };
  [[nodiscard]] Entered enter() const;

  [[nodiscard]] bool empty() const noexcept { return stack_.empty() && subscriber_ == nullptr; }

 private:
  std::vector<std::shared_ptr<const SpanData>> stack_;
  std::shared_ptr<Subscriber> subscriber_;
};

// Emits an event to the current subscriber (checks `enabled` itself; the macros check first so
// that disabled events build nothing).
void emit(Level level, std::string_view target, std::string_view message, const Fields& fields,
          const Parent& parent = Parent::current(), std::source_location location = std::source_location::current());

}  // namespace orvix::platform::tracing

#define ORVIX_EVENT(level, target, message, ...)                                                                        \
  do {                                                                                                                  \
    if (::orvix::platform::tracing::enabled(level))                                                                     \
      ::orvix::platform::tracing::emit((level), (target), (message), ::orvix::platform::tracing::Fields{__VA_ARGS__},   \
                                       ::orvix::platform::tracing::Parent::current(), std::source_location::current()); \
  } while (0)
#define ORVIX_TRACE(target, message, ...) \
  ORVIX_EVENT(::orvix::platform::tracing::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ORVIX_DEBUG(target, message, ...) \
  ORVIX_EVENT(::orvix::platform::tracing::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ORVIX_INFO(target, message, ...) \
  ORVIX_EVENT(::orvix::platform::tracing::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ORVIX_WARN(target, message, ...) \
  ORVIX_EVENT(::orvix::platform::tracing::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ORVIX_ERROR(target, message, ...) \
  ORVIX_EVENT(::orvix::platform::tracing::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)

// A span of `level` when enabled, a none span otherwise (fields are then not evaluated).
#define ORVIX_SPAN(level, target, name, ...)                                                                                  \
  (::orvix::platform::tracing::enabled(level)                                                                                 \
       ? ::orvix::platform::tracing::Span::create((level), (target), (name), ::orvix::platform::tracing::Fields{__VA_ARGS__}) \
       : ::orvix::platform::tracing::Span())
