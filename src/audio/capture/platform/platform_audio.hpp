#pragma once
// The audio device library of the platform the program is built for.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "audio/capture/audio_device.hpp"

namespace parlevo::audio {

// A library whose work with the sound server runs on `executor`, which must keep running while
// the library or anything made from it lives. Its functions wait for that work, so they are
// called from other threads; on a thread of the executor they fail.
std::shared_ptr<AudioDeviceLibrary> make_platform_audio_device_library(
    boost::asio::any_io_executor executor);

// A library that runs that work on a thread of its own, for programs without an event loop.
std::shared_ptr<AudioDeviceLibrary> make_platform_audio_device_library();

}  // namespace parlevo::audio
