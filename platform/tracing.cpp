/*
 * Routes spans and events to the thread's scoped subscriber if it has one, else to the
 * process-wide one. Per-thread state holds that scoped subscriber and the stack of entered spans;
 * guards change it and undo their change when destroyed. Creating a span or emitting an event
 * first compares the level with a cached minimum, then asks the subscriber itself. A change in
 * what the process-wide subscriber wants therefore takes effect only after
 * refresh_global_min_level.
 */
#include "platform/tracing.h"

#include <algorithm>
#include <mutex>

namespace orvix::platform::tracing {
namespace detail {
// kOff is 5, above Level::Error (4), so no level passes until a subscriber is installed.
std::atomic<uint8_t> global_min_level{kOff};
thread_local uint8_t scoped_min_level = kOff + 1;
std::atomic<uint32_t> scoped_threads{0};
}  // namespace detail

namespace {

// Set once, never freed: events may be emitted from threads that outlive static destruction.
std::atomic<Subscriber*> global_subscriber{nullptr};
std::atomic<uint64_t> next_span_id{1};

struct ThreadState {
  // Shared ownership keeps an entered span alive even when its last handle is dropped.
  std::vector<std::shared_ptr<const SpanData>> stack;
  std::shared_ptr<Subscriber> scoped;
};

ThreadState& thread_state() {
  thread_local ThreadState state;
  return state;
}

// A null subscriber uninstalls the current one. Replacing one subscriber with another leaves
// scoped_threads unchanged, since it counts threads, not installations.
void set_scoped(ThreadState& state, std::shared_ptr<Subscriber> subscriber) {
  // Counted before this thread's level says so and uncounted after: this thread's own tests
  // never skip its scoped subscriber, and other threads' answers do not depend on it.
  const bool had = detail::scoped_min_level <= detail::kOff;
  const bool has = subscriber != nullptr;
  if (has && !had) detail::scoped_threads.fetch_add(1, std::memory_order_relaxed);
  detail::scoped_min_level = has ? static_cast<uint8_t>(subscriber->min_level()) : static_cast<uint8_t>(detail::kOff + 1);
  if (!has && had) detail::scoped_threads.fetch_sub(1, std::memory_order_relaxed);
  state.scoped = std::move(subscriber);
}

// The raw pointer is borrowed: the thread state owns the scoped subscriber, so it stays valid only
// until set_scoped replaces it.
Subscriber* current_subscriber(ThreadState& state) {
  if (state.scoped) return state.scoped.get();
  return global_subscriber.load(std::memory_order_acquire);
}

// The result is borrowed from the parent or the stack and must not outlive them.
const SpanData* resolve_parent(ThreadState& state, const Parent& parent) {
  switch (parent.kind()) {
    case Parent::Kind::Root: return nullptr;
    case Parent::Kind::Explicit: return parent.span().get();
    case Parent::Kind::Current: break;
  }
  return state.stack.empty() ? nullptr : state.stack.back().get();
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "UNKNOWN";
}

bool set_global_subscriber(std::shared_ptr<Subscriber> subscriber) {
  if (!subscriber) return false;
  // The new owner is leaked on purpose: see `global_subscriber`.
  auto* raw = new std::shared_ptr<Subscriber>(std::move(subscriber));
  Subscriber* expected = nullptr;
  // Only the first caller swaps out the null; a later one frees its own holder and leaves the
  // installed subscriber in place.
  if (!global_subscriber.compare_exchange_strong(expected, raw->get(), std::memory_order_acq_rel)) {
    delete raw;
    return false;
  }
  // Until a refresh runs, the cached level is still kOff and threads without a scoped subscriber
  // drop everything.
  refresh_global_min_level();
  return true;
}

void refresh_global_min_level() {
  // Serialised so that two refreshes cannot store their readings in the wrong order.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  Subscriber* subscriber = global_subscriber.load(std::memory_order_acquire);
  const uint8_t min =
      subscriber == nullptr || !subscriber->active() ? detail::kOff : static_cast<uint8_t>(subscriber->min_level());
  detail::global_min_level.store(min, std::memory_order_release);
}

ScopedSubscriber::ScopedSubscriber(std::shared_ptr<Subscriber> subscriber) {
  auto& state = thread_state();
  // Kept so that nested scopes unwind to the outer subscriber; they must end in reverse order, on
  // the thread that opened them.
  previous_ = state.scoped;
  set_scoped(state, std::move(subscriber));
}

ScopedSubscriber::~ScopedSubscriber() { set_scoped(thread_state(), std::move(previous_)); }

// A none span gives an explicit null parent, which acts as a root and does not fall back to the
// current span.
Parent Parent::of(const Span& span) { return Parent(Kind::Explicit, span.data()); }

Span Span::create(Level level, std::string_view target, std::string_view name, Fields fields, Parent parent) {
  auto& state = thread_state();
  Subscriber* subscriber = current_subscriber(state);
  if (subscriber == nullptr || !enabled(level) || !subscriber->enabled(level, target)) return Span();
  auto data = std::make_shared<SpanData>();
  data->id = next_span_id.fetch_add(1, std::memory_order_relaxed);
  data->level = level;
  data->target = target;
  data->name = name;
  data->fields = std::move(fields);
  switch (parent.kind()) {
    case Parent::Kind::Root: break;
    case Parent::Kind::Explicit: data->parent = parent.span(); break;
    case Parent::Kind::Current:
      // The child owns its parent, so the whole chain of ancestors lives as long as the child
      // does.
      if (!state.stack.empty()) data->parent = state.stack.back();
      break;
  }
  // The last point at which the data is mutable; the returned handle exposes it as const.
  subscriber->on_new_span(*data);
  return Span(std::move(data));
}

Span Span::current() {
  auto& state = thread_state();
  return state.stack.empty() ? Span() : Span(state.stack.back());
}

Span::Entered Span::enter() const {
  if (data_ == nullptr) return Entered(nullptr);
  thread_state().stack.push_back(data_);
  return Entered(data_.get());
}

Span::Entered::~Entered() {
  if (entered_ == nullptr) return;
  auto& stack = thread_state().stack;
  // Normally the top; a guard released out of order removes its own entry only.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    if (it->get() == entered_) {
      // A reverse iterator's base is one element past it, so the base of the next one points at
      // the match itself. Searching from the top removes the innermost entry when a span was
      // entered twice.
      stack.erase(std::next(it).base());
      return;
    }
  }
}

Context Context::capture() {
  auto& state = thread_state();
  Context context;
  // Copying the shared pointers keeps the spans alive until the context is entered, even if the
  // capturing thread has left them.
  context.stack_ = state.stack;
  context.subscriber_ = state.scoped;
  return context;
}

Context::Entered Context::enter() const { return Entered(*this); }

Context::Entered::Entered(const Context& context) {
  auto& state = thread_state();
  // The stack is replaced, not extended: the thread's own spans are no parents for work done
  // inside the context. A context without a scoped subscriber likewise removes the thread's own
  // for that time.
  saved_stack_ = std::exchange(state.stack, context.stack_);
  saved_subscriber_ = state.scoped;
  set_scoped(state, context.subscriber_);
}

Context::Entered::~Entered() {
  auto& state = thread_state();
  state.stack = std::move(saved_stack_);
  set_scoped(state, std::move(saved_subscriber_));
}

void emit(Level level, std::string_view target, std::string_view message, const Fields& fields, const Parent& parent,
          std::source_location location) {
  if (!enabled(level)) return;
  auto& state = thread_state();
  Subscriber* subscriber = current_subscriber(state);
  if (subscriber == nullptr || !subscriber->enabled(level, target)) return;
  // The event only refers to the caller's strings, fields and span, so a subscriber must copy
  // whatever it keeps after on_event returns.
  const Event event{level, target, message, fields, parent.kind(), resolve_parent(state, parent), location};
  subscriber->on_event(event);
}

}  // namespace orvix::platform::tracing
