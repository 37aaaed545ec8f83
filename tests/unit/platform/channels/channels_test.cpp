/*
 * Exercises oneshot, mpsc and broadcast channels: delivery order, full queues, cancellation,
 * closing and lag. An endpoint is dropped by moving it into a local named gone in a scope of its
 * own, so the close happens at a known point in the test and not at its end.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/channels/broadcast.h"
#include "platform/channels/mpsc.h"
#include "platform/channels/oneshot.h"

namespace orvix::platform {
namespace {

using Kind = RecvError::Kind;

TEST(OneshotTest, ValueClosedAndCancelled) {
  {
    auto [tx, rx] = oneshot::channel<std::string>();
    std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("v").has_value()); });
    EXPECT_EQ(rx.recv(), "v");
    t.join();
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv().error().kind, Kind::Closed);
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    EXPECT_EQ(rx.try_recv().error().kind, Kind::Empty);
    std::stop_source stop;
    stop.request_stop();
    // The sender is still alive and has sent nothing, so only the stop request can end this wait.
    EXPECT_EQ(rx.recv(stop.get_token()).error().kind, Kind::Cancelled);
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto sent = tx.send(5);
    ASSERT_FALSE(sent);
    // A failed send hands the value back to the caller.
    EXPECT_EQ(sent.error().value, 5);
  }
}

TEST(MpscTest, BoundedKeepsOrderBlocksWhenFullAndClosesAfterLastSender) {
  auto [tx, rx] = mpsc::channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, SendError<int>::Kind::Full);
  std::stop_source stop;
  stop.request_stop();
  // The queue is still full, so the send cannot complete and the stopped token ends it. The
  // refused 3 must not be queued, or the receiver would see it twice.
  EXPECT_EQ(tx.send(3, stop.get_token()).error().kind, SendError<int>::Kind::Cancelled);

  // Once tx is dropped below, the producer owns the last sender. Were tx kept, the final recv
  // would wait instead of reporting Closed.
  auto tx2 = tx;
  std::thread producer([tx2 = std::move(tx2)]() mutable {
    for (int i = 3; i <= 100; ++i) EXPECT_TRUE(tx2.send(i));
  });
  { auto gone = std::move(tx); }
  for (int i = 1; i <= 100; ++i) EXPECT_EQ(rx.recv(), i);
  producer.join();
  EXPECT_EQ(rx.recv().error().kind, Kind::Closed);
}

TEST(MpscTest, ManyProducersUnboundedAndReceiverGone) {
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([p, tx]() mutable {
      // The value encodes producer and position: 2007 is item 7 of producer 2.
      for (int i = 0; i < 500; ++i) EXPECT_TRUE(tx.send(p * 1000 + i));
    });
  { auto gone = std::move(tx); }
  // Starting at -1 lets item 0 pass the greater-than check.
  std::vector<int> last(4, -1);
  int count = 0;
  while (auto v = rx.recv()) {
    const int p = *v / 1000;
    EXPECT_GT(*v % 1000, last[static_cast<size_t>(p)]);  // per-producer order kept
    last[static_cast<size_t>(p)] = *v % 1000;
    ++count;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, 2000);

  auto [tx3, rx3] = mpsc::channel<int>(1);
  { auto gone = std::move(rx3); }
  EXPECT_EQ(tx3.send(1).error().kind, SendError<int>::Kind::Closed);
}

TEST(BroadcastTest, SlowReceiverLearnsHowManyItLagged) {
  auto [tx, fast] = broadcast::channel<int>(4);
  auto slow = tx.subscribe();
  for (int i = 0; i < 10; ++i) {
    // send returns the number of receivers, counting the slow one that is not reading.
    EXPECT_EQ(tx.send(i), 2u);
    EXPECT_EQ(fast.recv(), i);
  }
  // Ring of 4 keeps 6..9: six were lost.
  EXPECT_EQ(slow.recv(), std::unexpected(RecvError{Kind::Lagged, 6}));
  // After reporting the lag once, the receiver goes on from the oldest value kept.
  for (int i = 6; i < 10; ++i) EXPECT_EQ(slow.recv(), i);
  EXPECT_EQ(slow.try_recv().error().kind, Kind::Empty);

  auto late = tx.subscribe();  // sees only what follows
  ASSERT_TRUE(tx.send(10));
  EXPECT_EQ(late.recv(), 10);
  EXPECT_EQ(slow.recv(), 10);
  { auto gone = std::move(tx); }
  // A value sent before the sender went away is still delivered ahead of Closed.
  EXPECT_EQ(fast.recv(), 10);
  EXPECT_EQ(fast.recv().error().kind, Kind::Closed);
  EXPECT_EQ((RecvError{Kind::Lagged, 6}.display()), "channel lagged by 6");
}

TEST(BroadcastTest, SendWithoutReceiversFailsAndConcurrentReceiversSeeAll) {
  auto [tx, rx] = broadcast::channel<int>(1024);
  std::vector<std::thread> readers;
  std::vector<broadcast::Receiver<int>> receivers;
  for (int r = 0; r < 3; ++r) receivers.push_back(tx.subscribe());
  { auto first = std::move(rx); }
  for (auto& r : receivers)
    readers.emplace_back([r = std::move(r)]() mutable {
      int expect = 0;
      while (auto v = r.recv()) EXPECT_EQ(*v, expect++);
      // A lag error would also end the loop, and this count would then fall short.
      EXPECT_EQ(expect, 500);
    });
  // The original receiver is gone, so three remain. The capacity of 1024 exceeds the 500 sends, so
  // no reader can lag, however slowly it runs.
  for (int i = 0; i < 500; ++i) EXPECT_EQ(tx.send(i), 3u);
  { auto gone = std::move(tx); }
  for (auto& t : readers) t.join();

  auto [tx2, rx2] = broadcast::channel<int>(2);
  { auto gone = std::move(rx2); }
  EXPECT_EQ(tx2.send(1).error().kind, SendError<int>::Kind::Closed);
}

}  // namespace
}  // namespace orvix::platform
