/*
 * Tests the bounded chunk channel that make_channel returns as a sender and receiver pair, and the
 * stop signal that StopSender gives to each of its subscribers. A sender can be copied and its
 * copies handed to other threads; the channel closes only when the last copy is released, and the
 * receiver then drains what is still queued before it reports the end. The receiver is driven from
 * an io_context, either by awaiting receive or by a readiness wait followed by drain. Several
 * tests run the io_context on the test thread while another thread sends or stops.
 */
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "audio/session/capture_types.hpp"
#include "audio/session/stop_signal.hpp"

namespace parlevo::audio {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Spawns the coroutine onto `io`, runs the context until it has no more work, then restarts it so
// a later call can run it again; the future's get returns the coroutine's value or rethrows what
// it threw.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  io.restart();
  return result.get();
}

// One byte per chunk is enough for a test to tell chunks apart and check their order.
AudioChunk chunk(std::uint8_t byte) {
  return AudioChunk{byte};
}

// Capacity 2: two sends are queued, the third is refused without blocking, and the receiver still
// gets both queued chunks before the end.
TEST(SpeakerChannel, DropsWhatDoesNotFitAndDrainsBeforeReportingTheEnd) {
  asio::io_context io;
  auto [sender, receiver] = make_channel<AudioChunk>(io.get_executor(), 2);
  EXPECT_TRUE(sender.try_send(chunk(1)));
  EXPECT_TRUE(sender.try_send(chunk(2)));
  EXPECT_FALSE(sender.try_send(chunk(3)));  // full: dropped, the sender goes on
  // Copies share one channel, so releasing `sender` leaves it open while `copy` lives; releasing
  // `copy` closes it.
  auto copy = sender;
  sender.reset();
  EXPECT_FALSE(receiver.closed());  // a copy still holds it open
  copy.reset();
  // A default-made sender belongs to no channel, so its send fails.
  EXPECT_FALSE(ChunkSender().try_send(chunk(4)));

  // Three receives against two queued chunks: the first two come back in send order, and the
  // third, with every sender gone and the queue empty, gives nullopt instead of waiting.
  const auto received = run(io, [&]() -> asio::awaitable<std::vector<std::optional<AudioChunk>>> {
    std::vector<std::optional<AudioChunk>> got;
    for (int i = 0; i < 3; ++i)
      got.push_back(co_await receiver.receive());
    co_return got;
  }());
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0], chunk(1));
  EXPECT_EQ(received[1], chunk(2));
  EXPECT_EQ(received[2], std::nullopt);
}

TEST(SpeakerChannel, AWaitingReceiverWakesForASendFromAnotherThreadAndForTheClosing) {
  asio::io_context io;
  auto [sender, receiver] = make_channel<AudioChunk>(io.get_executor(), 200);
  // Moving the sender into the thread makes the thread its last holder, so the channel closes when
  // the thread ends; the second 20 ms sleep puts the closing after the chunk.
  std::thread producer([sender = std::move(sender)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sender.try_send(chunk(9));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });  // the sender is released when the thread ends
  const auto got = run(
      io,
      [&]() -> asio::awaitable<std::pair<std::optional<AudioChunk>, std::optional<AudioChunk>>> {
        // Each receive suspends on the io_context thread until the other thread's send, or its
        // closing, wakes it.
        auto first = co_await receiver.receive();
        auto second = co_await receiver.receive();
        co_return std::pair{first, second};
      }());
  producer.join();
  EXPECT_EQ(got.first, chunk(9));
  EXPECT_EQ(got.second, std::nullopt);
}

TEST(SpeakerChannel, ACancelledReceiveLosesNoChunk) {
  asio::io_context io;
  auto [sender, receiver] = make_channel<AudioChunk>(io.get_executor(), 200);
  // The receive races a 10 ms timer with the || operator; with nothing sent, the timer wins and
  // the receive is cancelled.
  const bool timer_won = run(io, [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(io, std::chrono::milliseconds(10));
    auto outcome = co_await (receiver.receive() || timer.async_wait(asio::use_awaitable));
    co_return outcome.index() == 1;
  }());
  EXPECT_TRUE(timer_won);
  // Sent only after the cancelled receive has ended: try_receive still finds it, so the cancelled
  // operation did not take it.
  sender.try_send(chunk(5));
  EXPECT_EQ(receiver.try_receive(), chunk(5));
}

TEST(SpeakerChannel, OneWakeUpTakesEverythingQueuedInOrder) {
  asio::io_context io;
  auto [sender, receiver] = make_channel<AudioChunk>(io.get_executor(), 200);
  // The thread gets a copy, so the test's own sender keeps the channel open after the thread ends.
  std::thread producer([sender = sender] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (std::uint8_t i = 1; i <= 3; ++i)
      sender.try_send(chunk(i));
  });
  producer.join();  // all three are queued before the consumer looks
  std::vector<AudioChunk> taken;
  run(io, [&]() -> asio::awaitable<void> {
    // One readiness wait, then drain takes every queued chunk without suspending again.
    co_await receiver.async_wait_ready(asio::use_awaitable);
    receiver.drain(taken);
  }());
  EXPECT_EQ(taken, (std::vector<AudioChunk>{chunk(1), chunk(2), chunk(3)}));
  EXPECT_EQ(receiver.queued(), 0u);
  // Empty but not closed, because the test still holds a sender.
  EXPECT_FALSE(receiver.closed_and_drained());
  sender.reset();
  EXPECT_TRUE(receiver.closed_and_drained());
}

TEST(SpeakerChannel, ABurstOfSendsWhileTheReceiverWaitsWakesItOnce) {
  asio::io_context io;
  auto [sender, receiver] = make_channel<AudioChunk>(io.get_executor(), 200);
  int wake_ups = 0;
  // The waiter is registered before any send, so the first send finds it.
  receiver.async_wait_ready([&](boost::system::error_code) { ++wake_ups; });
  // The blocks of one sound-server fragment, sent one after the other from the capture thread.
  std::thread([sender = sender] {
    for (std::uint8_t i = 1; i <= 4; ++i)
      sender.try_send(chunk(i));
  }).join();
  EXPECT_EQ(io.run(), 1u);  // one handler run: the waiter's completion, posted by the first send
  EXPECT_EQ(wake_ups, 1);
  std::vector<AudioChunk> taken;
  // All four chunks are queued in send order, although only one wake-up ran.
  receiver.drain(taken);
  EXPECT_EQ(taken, (std::vector<AudioChunk>{chunk(1), chunk(2), chunk(3), chunk(4)}));
}

TEST(SpeakerChannel, ABatchGoesInInOrderAsFarAsItFitsWithOneWakeUp) {
  asio::io_context io;
  // Capacity 3, so a batch of four overflows it.
  auto [sender, receiver] = make_channel<AudioChunk>(io.get_executor(), 3);
  ASSERT_TRUE(sender.try_send(chunk(1)));
  int wake_ups = 0;
  receiver.async_wait_ready([&](boost::system::error_code) { ++wake_ups; });
  // The first wake-up is spent on chunk 1, and drain then empties the queue.
  io.run();
  io.restart();
  ASSERT_EQ(wake_ups, 1);

  std::vector<AudioChunk> taken;
  receiver.drain(taken);
  // A wait fires once, so a new waiter is needed for the batch's wake-up.
  receiver.async_wait_ready([&](boost::system::error_code) { ++wake_ups; });
  std::vector<AudioChunk> batch{chunk(2), chunk(3), chunk(4), chunk(5)};
  EXPECT_EQ(sender.try_send_all(batch), 3u);  // the fourth finds the channel full
  EXPECT_EQ(io.run(), 1u);
  EXPECT_EQ(wake_ups, 2);
  // drain appends to `taken`, which still holds chunk 1, so the list becomes four chunks; chunk 5
  // never got in.
  receiver.drain(taken);
  EXPECT_EQ(taken, (std::vector<AudioChunk>{chunk(1), chunk(2), chunk(3), chunk(4)}));

  std::vector<AudioChunk> empty;
  // An empty batch sends nothing and returns 0.
  EXPECT_EQ(sender.try_send_all(empty), 0u);
  sender.reset();
  std::vector<AudioChunk> late{chunk(6)};
  // A default sender takes no batch; with the only sender released and the queue empty, the
  // channel reports itself closed and drained.
  EXPECT_EQ(ChunkSender().try_send_all(late), 0u);
  EXPECT_TRUE(receiver.closed_and_drained());
}

TEST(SpeakerChannel, ACancelledWaitEndsAtOnceAndTheNextWaitStillWakes) {
  asio::io_context io;
  auto [sender, receiver] = make_channel<AudioChunk>(io.get_executor(), 200);
  asio::cancellation_signal cancel;
  const auto outcome = run(io, [&]() -> asio::awaitable<std::pair<bool, bool>> {
    asio::steady_timer soon(io, std::chrono::milliseconds(10));
    // After 10 ms the timer emits a terminal cancellation into the slot bound to the first wait.
    soon.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
    // as_tuple hands the error back as a value, so the cancelled wait yields operation_aborted
    // instead of throwing.
    auto [aborted] = co_await receiver.async_wait_ready(
        asio::bind_cancellation_slot(cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    // The chunk comes 10 ms after the second wait starts, so that wait has to be woken by the
    // send.
    std::thread later([sender = std::move(sender)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      sender.try_send(chunk(7));
    });
    auto [woken] = co_await receiver.async_wait_ready(asio::as_tuple(asio::use_awaitable));
    later.join();
    // `!woken` is true when the second wait ended with no error code.
    co_return std::pair{aborted == asio::error::operation_aborted, !woken};
  }());
  EXPECT_TRUE(outcome.first);
  EXPECT_TRUE(outcome.second);
  // The wait only signalled readiness; the chunk is still queued for try_receive.
  EXPECT_EQ(receiver.try_receive(), chunk(7));
}

TEST(StopSignal, ANoticeOrTheLastSendersReleaseStopsEveryReceiver) {
  asio::io_context io;
  auto sender = StopSender::create(io.get_executor());
  auto first = sender.subscribe();
  auto second = sender.subscribe();
  EXPECT_EQ(first.poll(), std::nullopt);
  // notify returns how many receivers it reached: here the two subscribed so far.
  EXPECT_EQ(sender.notify(), 2u);
  EXPECT_EQ(run(io, first.wait()), StopReason::notice);
  EXPECT_EQ(run(io, second.wait()), StopReason::notice);

  auto late = sender.subscribe();  // made after the notice: does not see it
  EXPECT_EQ(late.poll(), std::nullopt);
  // As with the channel, the stop signal closes only when the last copy of the sender is released;
  // `late` then wakes with closed.
  auto copy = sender;
  sender.reset();
  EXPECT_EQ(late.poll(), std::nullopt);
  copy.reset();
  EXPECT_EQ(run(io, late.wait()), StopReason::closed);
}

TEST(StopSignal, AWaitingReceiverWakesWhenStoppedFromAnotherThread) {
  asio::io_context io;
  auto sender = StopSender::create(io.get_executor());
  auto receiver = sender.subscribe();
  std::thread stopper([sender = std::move(sender)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Releasing the only sender on another thread wakes the pending wait with StopReason::closed.
    sender.reset();
  });
  EXPECT_EQ(run(io, receiver.wait()), StopReason::closed);
  stopper.join();
}

}  // namespace
}  // namespace parlevo::audio
