/*
 * Byte counters mirror the three queues, so the bounds are checked without summing chunks.
 * resend_bytes_ marks how much of the front of waiting_ came back through rewind. Per connection,
 * the order is begin_write and end_write in pairs, confirm_sent on a final transcript, and rewind
 * after the connection is lost.
 */
#include "audio/stt/audio_backlog.hpp"

#include <algorithm>
#include <iterator>

namespace parlevo::audio {

void AudioBacklog::append(AudioChunk chunk) {
  waiting_bytes_ += chunk.size();
  waiting_.push_back(std::move(chunk));
  // At least one chunk is always kept, even when that chunk alone exceeds the bound.
  while (waiting_bytes_ > bytes_of(bounds_.waiting) && waiting_.size() > 1)
    drop_oldest_waiting();
}

void AudioBacklog::drop_oldest_waiting() {
  const std::size_t size = waiting_.front().size();
  // Rewound audio sits at the front, so its loss is not counted as dropped.
  if (resend_bytes_ > 0)
    resend_bytes_ -= size;
  else
    dropped_bytes_ += size;
  waiting_bytes_ -= size;
  waiting_.pop_front();
}

void AudioBacklog::begin_write(std::size_t max_bytes,
                               std::vector<boost::asio::const_buffer>& payloads) {
  payloads.clear();
  std::size_t bytes = 0;
  // The first chunk always goes, whatever its size. With max_bytes 3200 and chunks of 2000, the
  // first is taken and the second (total 4000) stops the loop.
  while (!waiting_.empty() &&
         (in_flight_.empty() || bytes + waiting_.front().size() <= max_bytes)) {
    bytes += waiting_.front().size();
    in_flight_.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  // Taken after the moves: a chunk's bytes stay where they are when the chunk itself moves.
  for (const AudioChunk& chunk : in_flight_)
    payloads.push_back(boost::asio::buffer(chunk));
  waiting_bytes_ -= bytes;
  // Clamped because a write can take newer audio beyond the resend part.
  resend_bytes_ -= std::min(resend_bytes_, bytes);
  in_flight_bytes_ = bytes;
}

void AudioBacklog::end_write() {
  std::move(in_flight_.begin(), in_flight_.end(), std::back_inserter(sent_));
  sent_bytes_ += in_flight_bytes_;
  in_flight_.clear();
  in_flight_bytes_ = 0;
  trim_sent();
}

void AudioBacklog::trim_sent() {
  while (sent_bytes_ > bytes_of(bounds_.replay)) {
    sent_bytes_ -= sent_.front().size();
    sent_.pop_front();
  }
}

void AudioBacklog::confirm_sent() {
  sent_.clear();
  sent_bytes_ = 0;
}

void AudioBacklog::rewind() {
  waiting_.insert(waiting_.begin(), std::make_move_iterator(sent_.begin()),
                  std::make_move_iterator(sent_.end()));
  waiting_bytes_ += sent_bytes_;
  // Counted as resend, so dropping these bytes later does not add to dropped_bytes_.
  resend_bytes_ += sent_bytes_;
  confirm_sent();
  while (waiting_bytes_ > bytes_of(bounds_.waiting) && waiting_.size() > 1)
    drop_oldest_waiting();
}

}  // namespace parlevo::audio
