/*
 * Checks that the tracing macros, spans and contexts deliver events to the subscriber installed by
 * ScopedSubscriber. An event takes its parent from the span entered on the current thread unless
 * one is given, and subscribers walk the parent links outward from there. Context carries both the
 * current span and the subscriber to another thread, which otherwise has neither.
 */
#include "platform/tracing.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/unit/platform/recording_subscriber.h"

namespace orvix::platform::tracing {
namespace {

using orvix::platform::testing::RecordingSubscriber;

TEST(TracingTest, WithoutSubscriberNothingIsEnabledOrEvaluated) {
  EXPECT_FALSE(enabled(Level::Error));
  int evaluated = 0;
  // Counts its calls, which shows whether the macros evaluate their field arguments when nothing
  // listens.
  auto field = [&] {
    ++evaluated;
    return 1;
  };
  ORVIX_ERROR("t", "m", {"x", field()});
  auto span = ORVIX_SPAN(Level::Error, "t", "s", {"x", field()});
  EXPECT_TRUE(span.is_none());
  EXPECT_EQ(evaluated, 0);
}

TEST(TracingTest, EventCarriesTargetMessageTypedFieldsInOrder) {
  auto sub = std::make_shared<RecordingSubscriber>();
  ScopedSubscriber scoped(sub);
  // 2^63 does not fit a signed 64-bit integer, so it shows that unsigned values keep their type;
  // -5 covers the signed side.
  ORVIX_WARN("orvix_dev::client::retry", "retrying", {"grpc_code", "Internal error"}, {"n", uint64_t{1} << 63}, {"neg", -5},
             {"ok", true});
  ORVIX_INFO("t", "");
  auto events = sub->take_events();
  ASSERT_EQ(events.size(), 2u);
  const auto& e = events[0];
  EXPECT_EQ(e.level, Level::Warn);
  EXPECT_EQ(e.target, "orvix_dev::client::retry");
  EXPECT_EQ(e.message, "retrying");
  ASSERT_EQ(e.fields.size(), 4u);
  EXPECT_EQ(e.fields[0].name, "grpc_code");
  EXPECT_TRUE(e.fields[1].value.is_number_unsigned());
  EXPECT_EQ(e.fields[1].value.get<uint64_t>(), uint64_t{1} << 63);
  // is_number_integer also holds for unsigned values, hence the second condition.
  EXPECT_TRUE(e.fields[2].value.is_number_integer() && !e.fields[2].value.is_number_unsigned());
  EXPECT_TRUE(e.fields[3].value.is_boolean());
  EXPECT_TRUE(events[1].fields.empty());
  EXPECT_EQ(level_name(Level::Warn), "WARN");
}

TEST(TracingTest, MinLevelFiltersCheaply) {
  auto sub = std::make_shared<RecordingSubscriber>(Level::Info);
  ScopedSubscriber scoped(sub);
  EXPECT_FALSE(enabled(Level::Debug));
  EXPECT_TRUE(enabled(Level::Info));
  ORVIX_DEBUG("t", "dropped");
  ORVIX_INFO("t", "kept");
  auto events = sub->take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "kept");
}

TEST(TracingTest, SpansNestAndEventsFindTheirParent) {
  auto sub = std::make_shared<RecordingSubscriber>();
  ScopedSubscriber scoped(sub);
  auto outer = ORVIX_SPAN(Level::Info, "t", "orvix_fs", {"orvix_instance_id", uint64_t{7}});
  {
    auto e1 = outer.enter();
    auto inner = ORVIX_SPAN(Level::Debug, "t", "lookup");
    // The guards end in reverse order at the closing brace: inner is left first, then outer, and
    // no span is current afterwards.
    auto e2 = inner.enter();
    ORVIX_INFO("t", "inside");
    // The parent is fixed when a span is created, from the span entered at that moment.
    EXPECT_EQ(inner.data()->parent, outer.data());
    EXPECT_EQ(Span::current().data(), inner.data());
    // Explicit root and explicit parent.
    emit(Level::Info, "t", "root", {}, Parent::root());
    emit(Level::Info, "t", "explicit", {}, Parent::of(outer));
  }
  ORVIX_INFO("t", "outside");
  EXPECT_TRUE(Span::current().is_none());
  auto events = sub->take_events();
  ASSERT_EQ(events.size(), 4u);
  // The chain runs from the nearest span outward.
  EXPECT_EQ(events[0].span_chain, (std::vector<std::string>{"lookup", "orvix_fs"}));
  EXPECT_EQ(events[1].parent_kind, Parent::Kind::Root);
  EXPECT_TRUE(events[1].span_chain.empty());
  EXPECT_EQ(events[2].span_chain, (std::vector<std::string>{"orvix_fs"}));
  EXPECT_TRUE(events[3].span_chain.empty());
}

// A layer that keeps an identity on spans and routes events by the nearest one.
struct InstanceId {
  uint64_t value;
};
class RoutingSubscriber : public Subscriber {
 public:
  // Only an unsigned ID is stored. A span with -1 gets no extension and is passed over when events
  // are routed.
  void on_new_span(SpanData& span) override {
    for (const auto& f : span.fields)
      if (f.name == "orvix_instance_id" && f.value.is_number_unsigned())
        span.extensions.insert(InstanceId{f.value.get<uint64_t>()});
  }
  void on_event(const Event& event) override {
    // The nearest ancestor with an ID wins; an event with none on its chain is dropped without an
    // entry.
    for (const SpanData* s = event.parent; s != nullptr; s = s->parent.get()) {
      if (const auto* id = s->extensions.get<InstanceId>()) {
        // Events can arrive from more than one thread through a captured context.
        std::lock_guard lock(mutex);
        routed.emplace_back(id->value, std::string(event.message));
        return;
      }
    }
  }
  std::mutex mutex;
  std::vector<std::pair<uint64_t, std::string>> routed;
};

TEST(TracingTest, ContextCarriesSpansAndSubscriberToAnotherThread) {
  auto sub = std::make_shared<RoutingSubscriber>();
  ScopedSubscriber scoped(sub);
  auto fs1 = ORVIX_SPAN(Level::Info, "t", "orvix_fs", {"orvix_instance_id", uint64_t{1}});
  auto fs2 = ORVIX_SPAN(Level::Info, "t", "orvix_fs", {"orvix_instance_id", uint64_t{2}});
  auto no_id = ORVIX_SPAN(Level::Info, "t", "orvix_fs", {"orvix_instance_id", -1});
  Context c1, c2, c3;
  fs1.in_scope([&] {
    // The child has no ID of its own, so events under c1 must reach fs1 through the parent link.
    // Its handle and guard end with the lambda, so the captured context has to keep the span
    // alive.
    auto child = ORVIX_SPAN(Level::Debug, "t", "OrvixLL::checkpoint");
    auto e = child.enter();
    c1 = Context::capture();
  });
  fs2.in_scope([&] { c2 = Context::capture(); });
  no_id.in_scope([&] { c3 = Context::capture(); });
  std::thread worker([&] {
    // The subscriber is installed for the test's thread only, so this event goes nowhere.
    ORVIX_INFO("t", "no subscriber here");
    {
      auto e = c1.enter();
      ORVIX_INFO("t", "one");
      {
        // Entering c2 covers c1 until the inner block ends; "one again" shows that c1 is then
        // restored.
        auto e2 = c2.enter();
        ORVIX_INFO("t", "two");
      }
      ORVIX_INFO("t", "one again");
    }
    // Here the subscriber does receive the event, but the span carries no stored ID, so nothing is
    // routed.
    auto e3 = c3.enter();
    ORVIX_INFO("t", "unrouted");
  });
  worker.join();
  const std::vector<std::pair<uint64_t, std::string>> expected = {{1, "one"}, {2, "two"}, {1, "one again"}};
  // The worker has been joined, so routed can be read without the mutex.
  EXPECT_EQ(sub->routed, expected);
}

}  // namespace
}  // namespace orvix::platform::tracing
