#pragma once
// The audio device library of the platform the program is built for.

#include <memory>

#include "audio/capture/audio_device.hpp"
#include "audio/capture/platform/audio_library_executor.hpp"

namespace parlevo::audio {

// A library whose work with the sound server runs on `executor`, which must keep running while
// the library or anything made from it lives. Its functions wait for that work, so they are
// called from other threads; on a thread of the executor they fail, and they give up on a sound
// server that does not answer within 3 s. The program runs it on its runtime's one thread; the
// sound-server tests run it the same way.
std::shared_ptr<AudioDeviceLibrary> make_platform_audio_device_library(
    AudioLibraryExecutor executor);

// A library that runs that work on a thread of its own, for programs without an event loop.
std::shared_ptr<AudioDeviceLibrary> make_platform_audio_device_library();

}  // namespace parlevo::audio
