#pragma once
// Types shared by session control, microphone capture and the speech-to-text sessions.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
  SessionActivity() : state_(std::make_shared<State>()) {}

  bool active() const { return state_->active.load(); }
  void end() const {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(state_->mutex);
      state_->active.store(false);
      callbacks.swap(state_->on_end);
    }
    state_->active.notify_all();
    for (const auto& callback : callbacks)
      callback();
  }
  // Blocks the calling thread until the session has ended; returns at once if it has. A capture
  // thread sleeps here for the whole session instead of waking to look.
  void wait_until_ended() const { state_->active.wait(true); }
  // Calls `callback` once the session ends, on the thread that ends it (at once, on this thread,
  // if it has ended): a thread that sleeps on a wake-up of its own, for more than the end, has
  // the end ring it. The callback is kept until then.
  void on_end(std::function<void()> callback) const {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->active.load()) {
        state_->on_end.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }
  bool same_session(const SessionActivity& other) const { return state_ == other.state_; }

  // A capture thread moved to another device (or back to one after none): what was learnt of the
  // old device's audio, such as the echo's path from the loudspeakers into the microphone, no
  // longer holds. Counted, so that whoever learns from the audio can tell a move has happened.
  void note_device_switch() const { state_->device_switches.fetch_add(1); }
  std::uint64_t device_switches() const { return state_->device_switches.load(); }

 private:
  struct State {
    std::atomic<bool> active{true};
    std::atomic<std::uint64_t> device_switches{0};
    std::mutex mutex;
    std::vector<std::function<void()>> on_end;
  };
  std::shared_ptr<State> state_;
};

}  // namespace parlevo::audio
