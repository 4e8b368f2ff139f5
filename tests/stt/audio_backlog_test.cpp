// The backlog's bookkeeping of sent, confirmed and waiting audio, and the catch-up pace.

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "audio/stt/audio_backlog.hpp"
#include "audio/stt/catch_up_pace.hpp"
#include "indexed_audio.hpp"

namespace parlevo::testing {
namespace {

using namespace std::chrono_literals;
using audio::AudioBacklog;

// Writes what the backlog hands out, `max_bytes` at a time, and returns the first chunk index of
// each written chunk.
std::vector<std::uint32_t> write_all(AudioBacklog& backlog, std::size_t max_bytes) {
  std::vector<std::uint32_t> written;
  std::vector<boost::asio::const_buffer> payloads;
  while (backlog.has_waiting()) {
    backlog.begin_write(max_bytes, payloads);
    for (const auto& payload : payloads) {
      const std::string bytes(static_cast<const char*>(payload.data()), payload.size());
      written.push_back(first_index(bytes) / pairs_per_chunk);
    }
    backlog.end_write();
  }
  return written;
}

std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> values;
  for (std::uint32_t i = from; i < to; ++i)
    values.push_back(i);
  return values;
}

TEST(AudioBacklog, ALostConnectionGetsTheUnconfirmedAudioAgainInOrderAndOnlyThat) {
  AudioBacklog backlog({.waiting = 10s, .replay = 300ms});
  for (std::uint32_t i = 0; i < 10; ++i)
    backlog.append(indexed_chunk(i));
  EXPECT_EQ(write_all(backlog, 3 * 320), range(0, 10));  // three chunks a write
  backlog.confirm_sent();                                // the proxy finished chunks 0 to 9
  for (std::uint32_t i = 10; i < 60; ++i)
    backlog.append(indexed_chunk(i));
  EXPECT_EQ(write_all(backlog, 1000 * 320), range(10, 60));

  // Of the fifty unconfirmed chunks, the window keeps the newest 300 ms.
  backlog.rewind();
  backlog.append(indexed_chunk(60));
  EXPECT_EQ(backlog.waiting_bytes(), 31u * 320);
  EXPECT_EQ(backlog.never_sent_bytes(), 320u);
  EXPECT_EQ(write_all(backlog, 1000 * 320), range(30, 61));
  EXPECT_EQ(backlog.dropped_bytes(), 0u);
}

TEST(AudioBacklog, TheWaitingBoundDropsTheOldestAndCountsOnlyWhatNeverWent) {
  AudioBacklog backlog({.waiting = 100ms, .replay = 30s});  // ten chunks
  for (std::uint32_t i = 0; i < 5; ++i)
    backlog.append(indexed_chunk(i));
  write_all(backlog, 320);
  backlog.rewind();  // chunks 0 to 4 go again first
  for (std::uint32_t i = 5; i < 20; ++i)
    backlog.append(indexed_chunk(i));
  // Fifteen new chunks: the five that went before make way first, uncounted, then five new.
  EXPECT_EQ(backlog.dropped_bytes(), 5u * 320);
  EXPECT_EQ(write_all(backlog, 320), range(10, 20));
}

TEST(AudioBacklog, AChunkLargerThanTheWriteStillGoesOnItsOwn) {
  AudioBacklog backlog({});
  backlog.append(audio::AudioChunk(4000));
  backlog.append(audio::AudioChunk{});
  std::vector<boost::asio::const_buffer> payloads;
  backlog.begin_write(100, payloads);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].size(), 4000u);
  backlog.end_write();
  backlog.begin_write(100, payloads);
  ASSERT_EQ(payloads.size(), 1u);  // an empty chunk is a message too
  EXPECT_EQ(payloads[0].size(), 0u);
}

TEST(CatchUpPace, LetsTheBurstGoAtOnceThenFourTimesRealTime) {
  using Clock = audio::CatchUpPace::Clock;
  const Clock::time_point connected{};
  audio::CatchUpPace pace(connected);
  const std::size_t second = audio::bytes_of(1s);
  EXPECT_EQ(pace.allowance(connected), 5 * second);
  pace.sent(5 * second);
  EXPECT_EQ(pace.allowance(connected), 0u);
  EXPECT_EQ(pace.allowance(connected + 1s), 4 * second);
  EXPECT_EQ(pace.when_allowed(8 * second), connected + 2s);
  pace.sent(4 * second);
  EXPECT_EQ(pace.allowance(connected + 1s), 0u);
  // Twenty seconds of backlog, with live audio coming on at real time: caught up after
  // (20 - 5) / (4 - 1) = 5 s.
  audio::CatchUpPace fresh(connected);
  const auto backlog_and_live = [&](auto at) {
    return 20 * second + audio::bytes_of(std::chrono::duration_cast<std::chrono::milliseconds>(at));
  };
  EXPECT_LT(fresh.allowance(connected + 4900ms), backlog_and_live(4900ms));
  EXPECT_GE(fresh.allowance(connected + 5s), backlog_and_live(5s));
}

}  // namespace
}  // namespace parlevo::testing
