/*
 * Carries tracing events from the thread that logs them to the JavaScript callback of the file
 * system they belong to. JsLogLayer tags spans with an instance ID, finds the nearest tag for an
 * event, and queues a LogRecord on the thread-safe function that set_log_callback registered under
 * that ID. deliver_log_record then turns the record into an object on the JavaScript thread and
 * calls the callback. Two locks and the flags they cover keep queuing apart from release by
 * remove_log_callback and from finalisation by Node.
 */
#include "orvixfs-napi/log_forwarding.h"

#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "orvixfs-napi/values/convert.h"
#include "orvixfs-napi/frame/frame.h"
#include "orvixfs-napi/frame/js_error.h"
#include "orvixfs-napi/frame/telemetry.h"
#include "orvixfs-napi/orvix_file_system.h"
#include "orvixfs-core/orvix_fs/orvix_fs.h"
#include "platform/sync/plain_mutex.h"
#include "platform/sync/sharded_map.h"
#include "platform/tracing.h"

namespace orvixfs_napi {
namespace {

namespace tracing = orvix::platform::tracing;
using Json = nlohmann::ordered_json;

// The file system a span belongs to.
struct SpanInstanceId {
  std::uint64_t value = 0;
};

struct LogRecord {
  std::string level;
  std::string target;
  std::string message;
  Json fields = Json::object();
  double timestamp = 0;
};

// What the thread-safe function and the registry share.
struct CallbackShared {
  // Records handed to the function and not yet taken up by deliver_log_record; on_event compares
  // it with kMaxQueuedLogRecords.
  std::atomic<std::uint64_t> queued{0};
  // Records lost since the last one that was queued; on_event moves this count into the next
  // record.
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<bool> finalized{false};
  // Shared while a record is handed to the function, exclusive while the finaliser marks it
  // gone: no call reaches a function that has been finalised.
  orvix::platform::PlainSharedMutex call_lock;
};

// One registration. The map and a running on_event share ownership, so the entry and its locks
// outlive removal from the map while an event still uses them.
struct LogCallbackEntry {
  tracing::Level level = tracing::Level::Warn;
  napi_threadsafe_function function = nullptr;
  std::shared_ptr<CallbackShared> shared;
  // Shared while a record is queued, exclusive while the function is released.
  mutable orvix::platform::PlainSharedMutex release_lock;
  bool released ORVIX_GUARDED_BY(release_lock) = false;
};

orvix::platform::ShardedMap<std::uint64_t, std::shared_ptr<LogCallbackEntry>>& log_callbacks() {
  // Allocated once and not deleted, so threads that still log while the process exits do not meet
  // a destroyed map.
  static auto* map = new orvix::platform::ShardedMap<std::uint64_t, std::shared_ptr<LogCallbackEntry>>();
  return *map;
}

// A value as the record keeps it: strings, integers and booleans as they are; everything else
// (floating point included) as its text.
Json recorded_value(const Json& value) {
  // is_number_integer also holds for unsigned numbers. A value of 1.5 is kept as the text "1.5",
  // and an array or object as its JSON text.
  if (value.is_string() || value.is_boolean() || value.is_number_integer()) return value;
  return Json(value.dump());
}

// Milliseconds since the Unix epoch with a fraction, or 0 for a clock set before it. Whole seconds
// and the rest are converted apart: 1,500,250,000 ns gives 1 * 1000 + 500.25 = 1500.25.
double now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return static_cast<double>(ns / 1'000'000'000) * 1000.0 + static_cast<double>(ns % 1'000'000'000) / 1'000'000.0;
}

// Log callbacks registered in the process: with none, nothing could be forwarded, and the
// layer asks for no span or event at all.
std::atomic<std::size_t> registered_callbacks{0};

class JsLogLayer final : public tracing::Subscriber {
 public:
  // The lowest level that parse_level can yield; on_event applies each callback's own, possibly
  // higher, threshold.
  [[nodiscard]] tracing::Level min_level() const noexcept override { return tracing::Level::Debug; }
  [[nodiscard]] bool active() const noexcept override { return registered_callbacks.load(std::memory_order_acquire) != 0; }

  void on_new_span(tracing::SpanData& span) override {
    for (const auto& field : span.fields) {
      // The value must be stored as unsigned, as orvix_fs_span does with its uint64_t; a signed or
      // text value leaves the span untagged.
      if (field.name == "orvix_instance_id" && field.value.is_number_unsigned()) {
        span.extensions.insert(SpanInstanceId{field.value.get<std::uint64_t>()});
        return;
      }
    }
  }

  void on_event(const tracing::Event& event) override {
    std::optional<std::uint64_t> instance;
    // Walks outwards from the innermost span, so with nested file system spans the closest one
    // decides.
    for (const tracing::SpanData* span = event.parent; span != nullptr; span = span->parent.get()) {
      if (const auto* id = span->extensions.get<SpanInstanceId>()) {
        instance = id->value;
        break;
      }
    }
    if (!instance) return;
    // The level is looked up before the record is built, so an event below the threshold costs no
    // string copies.
    const auto level = log_callbacks().with(*instance, [](const std::shared_ptr<LogCallbackEntry>* entry) {
      return entry ? std::optional<tracing::Level>((*entry)->level) : std::nullopt;
    });
    if (!level || event.level < *level) return;

    auto record = std::make_unique<LogRecord>();
    record->level = std::string(tracing::level_name(event.level));
    record->target = std::string(event.target);
    record->message = std::string(event.message);
    for (const auto& field : event.fields) {
      // A "message" field that is a string replaces the event's own text. A boolean or integer
      // goes under fields and leaves the text as it is, and other kinds, such as a float, replace
      // it with their JSON text.
      if (field.name == "message") {
        if (field.value.is_string()) {
          record->message = field.value.get<std::string>();
        } else if (field.value.is_boolean() || field.value.is_number_integer()) {
          record->fields["message"] = field.value;
        } else {
          record->message = field.value.dump();
        }
        continue;
      }
      record->fields[field.name] = recorded_value(field.value);
    }
    record->timestamp = now_ms();

    // Looked up again because the registration may have ended since the level was read. The shared
    // pointer obtained here keeps the entry and its lock alive below.
    auto entry = log_callbacks().get(*instance);
    if (!entry) return;
    // Both locks are held in shared mode until the record is queued, so several threads can log at
    // once while release and finalisation wait. The flags are read only after both are taken; read
    // earlier, they could change before the call.
    orvix::platform::PlainReadLock lock((*entry)->release_lock);
    auto& shared = *(*entry)->shared;
    orvix::platform::PlainReadLock calls(shared.call_lock);
    if ((*entry)->released || shared.finalized.load(std::memory_order_acquire)) return;
    if (shared.queued.load(std::memory_order_acquire) >= kMaxQueuedLogRecords) {
      shared.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // The exchange takes the count and clears it in one step, so two threads cannot report the
    // same losses. After 3 drops, the next record carries dropped_records = 3.
    const std::uint64_t dropped = shared.dropped.exchange(0, std::memory_order_relaxed);
    if (dropped != 0) record->fields["dropped_records"] = dropped;
    // Counted before the call, because the JavaScript thread may deliver the record before the
    // call returns, and its decrement would then wrap the unsigned counter below zero.
    shared.queued.fetch_add(1, std::memory_order_acq_rel);
    // From here the queue owns the record and deliver_log_record frees it; only a failed call
    // gives it back to be deleted here.
    LogRecord* raw = record.release();
    if (napi_call_threadsafe_function((*entry)->function, raw, napi_tsfn_nonblocking) != napi_ok) {
      shared.queued.fetch_sub(1, std::memory_order_acq_rel);
      // Restores the losses this record would have reported and adds the record itself: with
      // dropped = 3, the counter grows by 4.
      shared.dropped.fetch_add(1 + dropped, std::memory_order_relaxed);
      delete raw;
    }
  }
};

// Converts recursively. The first failed Node-API call throws FrameError through all levels, and
// deliver_log_record catches it.
napi_value json_to_js(napi_env env, const Json& value) {
  napi_value out = nullptr;
  switch (value.type()) {
    case Json::value_t::null: check(napi_get_null(env, &out), "Failed to create null"); break;
    case Json::value_t::boolean: check(napi_get_boolean(env, value.get<bool>(), &out), "Failed to create a boolean"); break;
    case Json::value_t::number_integer:
      check(napi_create_int64(env, value.get<std::int64_t>(), &out), "Failed to create a number");
      break;
    case Json::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      // An unsigned value above the int64 maximum would turn negative in the cast, so it is passed
      // as decimal text: 9223372036854775808 becomes a string.
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        check(napi_create_int64(env, static_cast<std::int64_t>(n), &out), "Failed to create a number");
      } else {
        const std::string digits = std::to_string(n);
        check(napi_create_string_utf8(env, digits.data(), digits.size(), &out), "Failed to create a string");
      }
      break;
    }
    case Json::value_t::number_float:
      check(napi_create_double(env, value.get<double>(), &out), "Failed to create a number");
      break;
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      check(napi_create_string_utf8(env, s.data(), s.size(), &out), "Failed to create a string");
      break;
    }
    case Json::value_t::array: {
      check(napi_create_array_with_length(env, value.size(), &out), "Failed to create an array");
      for (std::size_t i = 0; i < value.size(); ++i) {
        check(napi_set_element(env, out, static_cast<uint32_t>(i), json_to_js(env, value[i])), "Failed to set an element");
      }
      break;
    }
    default: {
      check(napi_create_object(env, &out), "Failed to create an object");
      for (const auto& [key, item] : value.items()) {
        check(napi_set_named_property(env, out, key.c_str(), json_to_js(env, item)), "Failed to set a property");
      }
      break;
    }
  }
  return out;
}

napi_value string_of(napi_env env, const std::string& s) {
  napi_value out = nullptr;
  check(napi_create_string_utf8(env, s.data(), s.size(), &out), "Failed to create a string");
  return out;
}

// Builds the callback's single argument. The properties are plain data properties that JavaScript
// code may change or delete.
napi_value record_object(napi_env env, const LogRecord& record) {
  napi_value object = nullptr, timestamp = nullptr;
  check(napi_create_object(env, &object), "Failed to create an object");
  check(napi_create_double(env, record.timestamp, &timestamp), "Failed to create a number");
  constexpr auto kAttributes = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  const napi_property_descriptor props[] = {
      {"level", nullptr, nullptr, nullptr, nullptr, string_of(env, record.level), kAttributes, nullptr},
      {"target", nullptr, nullptr, nullptr, nullptr, string_of(env, record.target), kAttributes, nullptr},
      {"message", nullptr, nullptr, nullptr, nullptr, string_of(env, record.message), kAttributes, nullptr},
      {"timestamp", nullptr, nullptr, nullptr, nullptr, timestamp, kAttributes, nullptr},
      {"fields", nullptr, nullptr, nullptr, nullptr, json_to_js(env, record.fields), kAttributes, nullptr},
  };
  check(napi_define_properties(env, object, std::size(props), props), "Failed to define the record properties");
  return object;
}

// Raises `error` as an uncaught exception of the process (Node's 'uncaughtException').
void raise_uncaught(napi_env env, napi_value error) {
  if (error != nullptr) (void)napi_fatal_exception(env, error);
}

// On the JavaScript thread, once per queued record. At teardown Node calls it with no `env`
// for each record still queued, after the finaliser has deleted `context`: only the record is
// touched then.
void deliver_log_record(napi_env env, napi_value callback, void* context, void* data) {
  // Takes ownership first, so the record is freed on every path out, including the early returns.
  std::unique_ptr<LogRecord> record(static_cast<LogRecord*>(data));
  if (env == nullptr) return;
  auto* shared = static_cast<std::shared_ptr<CallbackShared>*>(context);
  // The place in the queue is given back before conversion and the call, so a record that fails to
  // convert, or a callback that throws, does not use up the limit.
  if (shared != nullptr) (*shared)->queued.fetch_sub(1, std::memory_order_acq_rel);
  if (callback == nullptr || record == nullptr) return;
  napi_value object = nullptr;
  try {
    object = record_object(env, *record);
  } catch (const FrameError& error) {
    raise_uncaught(env, frame_error_value(env, error));
    return;
  } catch (const std::exception& error) {
    raise_uncaught(env, frame_error_value(env, FrameError(napi_generic_failure, error.what())));
    return;
  }
  napi_value receiver = nullptr, result = nullptr;
  (void)napi_get_undefined(env, &receiver);
  // The callback's return value is ignored; only the status matters.
  const napi_status status = napi_call_function(env, receiver, callback, 1, &object, &result);
  if (status == napi_ok) return;
  // What the callback threw, or the failed call's own error, is the process's uncaught exception.
  raise_uncaught(env, frame_error_value(env, FrameError(status, "Call JavaScript callback failed in threadsafe function")));
}

// Node runs this once the function is done with. The data is the heap-allocated shared pointer
// made by set_log_callback, which is also the function's context.
void finalize_callback(napi_env, void* data, void*) {
  auto* shared = static_cast<std::shared_ptr<CallbackShared>*>(data);
  {
    // Waits for on_event calls that are handing over a record. The inner scope unlocks before the
    // delete below, which may drop the last reference and destroy the mutex with it.
    orvix::platform::PlainWriteLock calls((*shared)->call_lock);
    (*shared)->finalized.store(true, std::memory_order_release);
  }
  delete shared;
}

// The match is exact and case-sensitive: a missing level, "warn" and "DEBUG" all give Warn.
tracing::Level parse_level(const std::optional<std::string>& level) {
  if (level == "debug") return tracing::Level::Debug;
  if (level == "info") return tracing::Level::Info;
  if (level == "error") return tracing::Level::Error;
  return tracing::Level::Warn;
}

}  // namespace

void install_log_forwarding() {
  static std::once_flag once;
  std::call_once(once, [] { (void)tracing::set_global_subscriber(std::make_shared<JsLogLayer>()); });
}

// Registers in a fixed order: create the function, enter it in the map, then raise the counter and
// the flag. Bodies thus start opening spans only once on_event can find the entry.
napi_value set_log_callback(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    std::array<napi_value, 2> argv{};
    const CallInfo call = get_call<2>(env, info, argv);
    auto* native = static_cast<OrvixFileSystem*>(unwrap_native(env, call.receiver, kFileSystemClass));
    const tracing::Level level = parse_level(to_optional_string(env, argv[1]));

    auto entry = std::make_shared<LogCallbackEntry>();
    entry->level = level;
    entry->shared = std::make_shared<CallbackShared>();
    // A separate heap copy of the shared pointer, owned by the thread-safe function, so the
    // counters stay valid for delivery even after the entry is gone.
    auto* context = new std::shared_ptr<CallbackShared>(entry->shared);
    napi_value name = nullptr;
    check(napi_create_string_utf8(env, "orvixfs log callback", NAPI_AUTO_LENGTH, &name), "Failed to create a string");
    // The queue size of 0 sets no limit in Node, since on_event enforces its own. The thread count
    // of 1 is the single hold that the release calls give up.
    const napi_status created = napi_create_threadsafe_function(env, argv[0], nullptr, name, 0, 1, context, &finalize_callback,
                                                                context, &deliver_log_record, &entry->function);
    if (created != napi_ok) {
      // With no function created, no finaliser will run, so the context is freed here.
      delete context;
      throw FrameError(created, "Failed to create threadsafe function for the log callback");
    }
    // A registered callback never keeps the process alive by itself.
    (void)napi_unref_threadsafe_function(env, entry->function);
    // The insertion itself decides who wins, so a second registration for the same instance fails
    // without disturbing the first. Its new function is released, and the finaliser frees its
    // context.
    if (!log_callbacks().insert_if_absent(native->instance_id, entry)) {
      (void)napi_release_threadsafe_function(entry->function, napi_tsfn_release);
      throw ClassedThrow(MethodError{"log callback already registered", napi_generic_failure, ErrorClass::Fatal});
    }
    registered_callbacks.fetch_add(1, std::memory_order_acq_rel);
    // active() depends on the counter just changed, so the global level is worked out again.
    tracing::refresh_global_min_level();
    // Pairs with the acquire load in in_orvix_fs_span; bodies that start after this open the span.
    native->log_callback_registered.store(true, std::memory_order_release);
    // The background publisher's work reaches the callback too.
    if (native->fs != nullptr) {
      // The ID is captured by value, so the stored function does not refer to the native object.
      native->fs->ll()->staging_ops().set_background_span([id = native->instance_id] { return telemetry::orvix_fs_span(id); });
    }
    napi_value undefined = nullptr;
    check(napi_get_undefined(env, &undefined), "Failed to get undefined");
    return undefined;
  });
}

// Does nothing for an instance without a callback. Removing the entry first keeps later events
// from finding it; those that already hold it are dealt with by the lock and the released flag.
void remove_log_callback(std::uint64_t instance_id) {
  auto entry = log_callbacks().remove(instance_id);
  if (!entry) return;
  registered_callbacks.fetch_sub(1, std::memory_order_acq_rel);
  tracing::refresh_global_min_level();
  // Waits until no event is queuing on this entry; an event that gets the lock afterwards sees
  // released and returns.
  orvix::platform::PlainWriteLock lock((*entry)->release_lock);
  (*entry)->released = true;
  // Once finalised, the function no longer exists, so its handle must not be used again.
  if (!(*entry)->shared->finalized.load(std::memory_order_acquire)) {
    (void)napi_release_threadsafe_function((*entry)->function, napi_tsfn_release);
  }
}

}  // namespace orvixfs_napi
