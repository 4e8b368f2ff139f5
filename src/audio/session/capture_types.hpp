#pragma once
// Types shared by session control, microphone capture and the speech-to-text sessions.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audio/session/bounded_channel.hpp"

namespace parlevo::audio {

// Whole mono samples at 16 000 Hz, signed 16-bit little-endian.
using AudioChunk = std::vector<std::uint8_t>;
using ChunkSender = ChannelSender<AudioChunk>;
using ChunkReceiver = ChannelReceiver<AudioChunk>;

inline constexpr std::size_t speaker_channel_capacity = 200;

inline constexpr std::string_view interviewer_label = "interviewer";
inline constexpr std::string_view candidate_label = "candidate";

// The capture configuration that the page sends with each start. Every member is optional: a text
// is used as given when it is a JSON string, the switch when it is a JSON boolean; anything else
// gives the default.
struct CaptureConfig {
  std::string auth_token;
  std::string stt_proxy_url;
  std::string language = "en";
  std::string provider = "deepgram";
  std::string model = "nova-3";
  std::string supabase_url;
  std::string supabase_anon_key;
  std::string internal_api_key;
  // Whether the system's audio output feeds the `candidate` channel.
  bool system_audio = true;
  // Whether the system audio's echo is cancelled out of the microphone while both run.
  bool echo_cancellation = true;

  static CaptureConfig read(const nlohmann::json& config, std::string_view default_proxy_url);
};

// Where a session's capture threads send while a stage sits between them and the speaker
// channels.
struct CaptureStageInputs {
  ChunkSender microphone;
  ChunkSender system_audio;
};

// Whether one capture session still runs. The capture threads wait on their own session's flag
// rather than the process-wide recording flag, so a newer session never keeps an older
// session's stream open.
class SessionActivity {
 public:
  SessionActivity() : active_(std::make_shared<std::atomic<bool>>(true)) {}

  bool active() const { return active_->load(); }
  void end() const {
    active_->store(false);
    active_->notify_all();
  }
  // Blocks the calling thread until the session has ended; returns at once if it has. A capture
  // thread sleeps here for the whole session instead of waking to look.
  void wait_until_ended() const { active_->wait(true); }
  bool same_session(const SessionActivity& other) const { return active_ == other.active_; }

 private:
  std::shared_ptr<std::atomic<bool>> active_;
};

}  // namespace parlevo::audio
