/*
 * Exercises a broadcast channel of ints through its sender and receiver halves. Tests build their
 * own channels, so no state passes between them. A receiver reads at its own pace, and the result
 * variant tells a value, empty, lagged and closed apart. Apart from the last test, which blocks in
 * recv while a second thread sends, everything runs on one thread with try_recv.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "core/broadcast.h"

namespace {

using Chan = qm::Broadcast<int>;

template <class T>
bool is_value(const qm::BroadcastRecv<int>& r, T v) {
  // The type check must come first: std::get throws on another alternative, while this way an
  // empty or lagged result just fails the expectation.
  return std::holds_alternative<int>(r) && std::get<int>(r) == v;
}

TEST(BroadcastChannel, EveryReceiverSeesWhatWasSentAfterItSubscribed) {
  auto [tx, rx1] = Chan::channel(8);
  ASSERT_TRUE(tx.send(1));
  auto rx2 = tx.subscribe();
  ASSERT_TRUE(tx.send(2));
  EXPECT_TRUE(is_value(rx1.try_recv(), 1));
  EXPECT_TRUE(is_value(rx1.try_recv(), 2));
  EXPECT_TRUE(std::holds_alternative<qm::BroadcastEmpty>(rx1.try_recv()));
  EXPECT_TRUE(is_value(rx2.try_recv(), 2));
  EXPECT_TRUE(std::holds_alternative<qm::BroadcastEmpty>(rx2.try_recv()));
}

TEST(BroadcastChannel, AChannelsAdmitShapesEveryValueBeforeItIsKept) {
  auto [tx, rx] = Chan::channel(8, [](int& v) { v = std::min(v, 100); });
  for (int v : {5, 100, 1000000}) ASSERT_TRUE(tx.send(v));
  auto copy = tx;  // every sender of the channel
  // The hook belongs to the channel, so a copied sender is capped too: 7000 arrives as 100.
  ASSERT_TRUE(copy.send(7000));
  for (int want : {5, 100, 100, 100}) EXPECT_TRUE(is_value(rx.try_recv(), want));
}

TEST(BroadcastChannel, SendWithoutReceiversFailsAndDropsTheValue) {
  auto [tx, rx] = Chan::channel(4);
  { auto gone = std::move(rx); }
  // Moving rx into a scoped local destroyed the only receiver. The later subscriber finds nothing,
  // so 1 was not kept for it.
  EXPECT_FALSE(tx.send(1));
  auto late = tx.subscribe();
  EXPECT_TRUE(std::holds_alternative<qm::BroadcastEmpty>(late.try_recv()));
}

TEST(BroadcastChannel, LaggingReceiverIsToldHowManyItLostAndSkipsAhead) {
  auto [tx, rx] = Chan::channel(3);
  // Ten sends into three slots leave 7, 8 and 9, so the receiver has lost 10 - 3 = 7 values.
  for (int i = 0; i < 10; ++i) tx.send(i);
  auto first = rx.try_recv();
  ASSERT_TRUE(std::holds_alternative<qm::BroadcastLagged>(first));
  EXPECT_EQ(std::get<qm::BroadcastLagged>(first).skipped, 7u);
  EXPECT_TRUE(is_value(rx.try_recv(), 7));
  EXPECT_TRUE(is_value(rx.try_recv(), 8));
  EXPECT_TRUE(is_value(rx.try_recv(), 9));
}

TEST(BroadcastChannel, ClosesOnceEverySenderIsGoneAfterTheRestIsRead) {
  auto [tx, rx] = Chan::channel(4);
  {
    auto copy = tx;
    copy.send(5);
  }
  EXPECT_TRUE(is_value(rx.try_recv(), 5));
  EXPECT_TRUE(std::holds_alternative<qm::BroadcastEmpty>(rx.try_recv()));  // one sender left
  tx.send(6);
  { auto last = std::move(tx); }
  EXPECT_TRUE(is_value(rx.try_recv(), 6));
  EXPECT_TRUE(std::holds_alternative<qm::BroadcastClosed>(rx.try_recv()));
}

TEST(BroadcastChannel, OnReadyFiresOnceForTheNextValueOrAtOnceWhenReady) {
  auto [tx, rx] = Chan::channel(4);
  int calls = 0;
  rx.on_ready([&] { ++calls; });
  EXPECT_EQ(calls, 0);
  tx.send(1);
  tx.send(2);
  // The first send uses up the callback, so the second send does not run it again.
  EXPECT_EQ(calls, 1);
  rx.on_ready([&] { ++calls; });  // a value is waiting
  EXPECT_EQ(calls, 2);
}

TEST(BroadcastChannel, OnReadyFiresWhenTheChannelCloses) {
  auto [tx, rx] = Chan::channel(4);
  bool woke = false;
  rx.on_ready([&] { woke = true; });
  { auto last = std::move(tx); }
  EXPECT_TRUE(woke);
  EXPECT_TRUE(std::holds_alternative<qm::BroadcastClosed>(rx.try_recv()));
}

TEST(BroadcastChannel, DroppedReceiverNeverRunsItsCallback) {
  auto [tx, rx] = Chan::channel(4);
  // With this second receiver the send still has a listener, so the silence comes from dropping rx
  // alone.
  auto keep = tx.subscribe();
  bool woke = false;
  rx.on_ready([&] { woke = true; });
  { auto gone = std::move(rx); }
  tx.send(1);
  EXPECT_FALSE(woke);
}

TEST(BroadcastChannel, BlockingReceiveAcrossThreadsKeepsOrder) {
  // Room for 1024 exceeds the 500 sends, so the reader cannot lag however slowly it runs.
  auto [tx, rx] = Chan::channel(1024);
  // The thread owns a copy of the sender. The test drops its own below, so the channel closes when
  // the producer ends, which is what stops the loop.
  std::thread producer([tx = tx] {
    for (int i = 0; i < 500; ++i) tx.send(i);
  });
  { auto drop = std::move(tx); }
  int expected = 0;
  for (;;) {
    auto r = rx.recv();
    if (std::holds_alternative<qm::BroadcastClosed>(r)) break;
    ASSERT_TRUE(is_value(r, expected)) << expected;
    ++expected;
  }
  producer.join();
  EXPECT_EQ(expected, 500);
}

}  // namespace
