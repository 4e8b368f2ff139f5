#include "audio/capture/echo_canceller.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

namespace parlevo::audio {

// WebRTC's audio processing with its echo canceller alone: no gain control, no noise suppression
// and no high-pass filter, so that apart from the echo the microphone's audio stays as captured.
struct EchoCanceller::Engine {
  std::unique_ptr<webrtc::AudioProcessing> processing;
  webrtc::AudioFrame frame;  // large (tens of kilobytes): kept, not made per call

  void load(const EchoFrame& samples) {
    frame.UpdateFrame(0, 0, samples.data(), samples.size(), target_sample_rate,
                      webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, 1);
  }
};

namespace {

Status checked(int code, const char* step) {
  if (code == webrtc::AudioProcessing::kNoError)
    return {};
  return fail(fmt::format("Echo canceller: {} failed ({})", step, code));
}

}  // namespace

Expected<EchoCanceller> EchoCanceller::create() {
  webrtc::Config config;
  // The longer filter covers echo paths up to about 128 ms past the reported delay, so an
  // estimate that falls short still cancels; the delay itself is estimated outside.
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(false));
  auto engine = std::make_unique<Engine>();
  engine->processing.reset(webrtc::AudioProcessing::Create(config));
  if (!engine->processing)
    return fail("Echo canceller: cannot be created");
  constexpr auto mono = webrtc::AudioProcessing::kMono;
  constexpr int rate = target_sample_rate;
  if (Status s = checked(engine->processing->Initialize(rate, rate, rate, mono, mono, mono),
                         "initialisation");
      !s)
    return fail(s.error());
  webrtc::EchoCancellation& aec = *engine->processing->echo_cancellation();
  // The strongest suppression of the residual echo: what the linear filter leaves of the
  // loudspeakers, tens of decibels down, is still enough for a recogniser to transcribe the
  // other side's words as the microphone's. While both sides talk it costs the microphone's
  // speech a few decibels, which a recogniser hardly notices.
  if (Status s = checked(aec.set_suppression_level(webrtc::EchoCancellation::kHighSuppression),
                         "suppression level");
      !s)
    return fail(s.error());
  if (Status s = checked(aec.Enable(true), "enabling"); !s)
    return fail(s.error());
  return EchoCanceller(std::move(engine));
}

EchoCanceller::EchoCanceller(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
EchoCanceller::EchoCanceller(EchoCanceller&&) noexcept = default;
EchoCanceller& EchoCanceller::operator=(EchoCanceller&&) noexcept = default;
EchoCanceller::~EchoCanceller() = default;

Status EchoCanceller::play(const EchoFrame& far) {
  engine_->load(far);
  return checked(engine_->processing->ProcessReverseStream(&engine_->frame), "far end");
}

Status EchoCanceller::clean(EchoFrame& near, std::chrono::milliseconds echo_delay) {
  engine_->load(near);
  // The library takes 0 to 500 ms and clamps the rest, with a warning code we need not see.
  const int delay = static_cast<int>(std::clamp<long>(echo_delay.count(), 0, 500));
  if (Status s = checked(engine_->processing->set_stream_delay_ms(delay), "delay"); !s)
    return s;
  if (Status s = checked(engine_->processing->ProcessStream(&engine_->frame), "near end"); !s)
    return s;
  std::copy_n(engine_->frame.data_, near.size(), near.begin());
  return {};
}

}  // namespace parlevo::audio
