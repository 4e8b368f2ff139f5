#pragma once
// The audio device library on PulseAudio. Devices are the server's sources: the default input
// device is the server's default source, and a device's display name is its source's
// description. Monitor sources, the capture side of output devices (sinks), offer no input: they
// are never the microphone and never listed. The default output's monitor is the monitor source
// of the server's default sink, as it is when asked for.
//
// Every query opens its own connection to the server, which the devices and streams made from it
// share, so the library holds no connection while idle and works with a server that started
// after it. The device watches share one connection subscribed to the server's change events.
//
// The connections run on an executor given to the library, each on a strand of its own, so that
// capturing wakes no thread but the executor's. The library's functions and its devices' and
// streams' are called from other threads and wait for the steps they hand to the executor; on a
// thread of the executor they fail instead of waiting for themselves. They wait for the server's
// answer, and for the executor to take a step, no longer than pulse::pulse_answer_bound (3 s): a
// server that stops answering fails the call with "The sound server did not answer within 3 s"
// instead of holding the caller for libpulse's own time-outs. Only a teardown waits for the
// executor to its end, never for the server.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/capture/audio_device.hpp"
#include "audio/capture/platform/audio_library_executor.hpp"
#include "audio/capture/platform/pulse_connection.hpp"

namespace parlevo::audio {
class SharedDeviceWatch;

// How much captured audio the server gathers before it hands it over to a record stream (a whole
// number of blocks of the conversion's length fits in it; see the stream for why these values):
// a microphone's, and an output's monitor's.
inline constexpr std::chrono::milliseconds pulse_microphone_fragment{200};
inline constexpr std::chrono::milliseconds pulse_monitor_fragment{100};

class PulseAudioDeviceLibrary final : public AudioDeviceLibrary {
 public:
  // Runs libpulse on `executor`, which must run while the library, or anything made from it,
  // lives.
  explicit PulseAudioDeviceLibrary(AudioLibraryExecutor executor);
  // Runs libpulse on a thread of the library's own, which ends once the library and everything
  // made from it are gone.
  PulseAudioDeviceLibrary();

  Expected<std::unique_ptr<AudioDevice>> default_input_device() override;
  Expected<std::vector<std::unique_ptr<AudioDevice>>> devices() override;
  Expected<std::unique_ptr<AudioDevice>> default_output_monitor() override;
  Expected<std::unique_ptr<DeviceWatch>> watch_devices(DeviceChangeHandler on_change) override;

 private:
  class OwnThread;

  // A connection of its own for each query.
  Expected<std::shared_ptr<pulse::PulseConnection>> connect();

  // The library's own thread, if it runs one; the connections hold it too.
  std::shared_ptr<OwnThread> own_thread_;
  AudioLibraryExecutor executor_;
  // Taken while one of this library's connections is being set up.
  pulse::ConnectingTurns connecting_;
  // The connection that the library's device watches share while any lives.
  std::mutex watching_;
  std::weak_ptr<SharedDeviceWatch> shared_watch_;
};

}  // namespace parlevo::audio
