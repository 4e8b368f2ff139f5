#pragma once
// The program's view of an audio device library: just what capture and device listing need of
// it. One implementation sits on the platform's sound server; tests use one in memory.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/expected.hpp"

namespace parlevo::audio {

// The sample encodings a device may report.
enum class DeviceSampleFormat { i8, i16, i32, i64, u8, u16, u32, u64, f32, f64 };

// The name used for a format in log lines and messages ("I16", "F32", ...).
constexpr std::string_view display_name(DeviceSampleFormat format) {
  switch (format) {
    case DeviceSampleFormat::i8:
      return "I8";
    case DeviceSampleFormat::i16:
      return "I16";
    case DeviceSampleFormat::i32:
      return "I32";
    case DeviceSampleFormat::i64:
      return "I64";
    case DeviceSampleFormat::u8:
      return "U8";
    case DeviceSampleFormat::u16:
      return "U16";
    case DeviceSampleFormat::u32:
      return "U32";
    case DeviceSampleFormat::u64:
      return "U64";
    case DeviceSampleFormat::f32:
      return "F32";
    case DeviceSampleFormat::f64:
      return "F64";
  }
  return "?";
}

// A device's default input configuration.
struct DeviceFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  DeviceSampleFormat sample_format = DeviceSampleFormat::f32;

  friend bool operator==(const DeviceFormat&, const DeviceFormat&) = default;
};

// Receives one block of interleaved samples. The handler's type fixes the stream's sample format:
// a stream is built for 16-bit integer or 32-bit float samples and delivers only that.
using I16BlockHandler = std::function<void(std::span<const std::int16_t> block)>;
using F32BlockHandler = std::function<void(std::span<const float> block)>;
using BlockHandler = std::variant<I16BlockHandler, F32BlockHandler>;

// Receives the description of a stream failure (a broken stream, a vanished device).
using StreamErrorHandler = std::function<void(std::string_view description)>;

// What an input stream is built from. The library picks its own block size. Both handlers run on
// the library's executor, one call at a time, and must return quickly: whatever else runs there
// waits for them.
struct InputStreamRequest {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  BlockHandler on_block;
  StreamErrorHandler on_error;
  // Optional: called after the blocks of each hand-over from the sound server (one block or
  // several) have all gone to `on_block`, so that what the handler made of them can be passed on
  // together.
  std::function<void()> on_delivered;
  // Optional: told of each hole that the sound server reports in the stream (audio it could not
  // capture in time), with its length in frames, once silence of that length has gone to
  // `on_block` in its place: the stream keeps real time across the hole.
  std::function<void(std::size_t frames)> on_gap;
};

// A built input stream; it owns its handlers. Destroying it stops it and returns only once no
// handler runs and none will run again, so whatever the handlers hold may be released after it.
class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;
  AudioInputStream() = default;
  AudioInputStream(const AudioInputStream&) = delete;
  AudioInputStream& operator=(const AudioInputStream&) = delete;

  virtual Status start() = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  AudioDevice() = default;
  AudioDevice(const AudioDevice&) = delete;
  AudioDevice& operator=(const AudioDevice&) = delete;

  virtual Expected<std::string> display_name() = 0;
  // The sound server's own name for the device: it tells two devices apart whose display names
  // are the same, and stays the device's while the device exists.
  virtual std::string identifier() = 0;
  // Whether the sound server had the device muted when the device was found.
  virtual bool muted() = 0;
  // Whether the device can capture at all; false for output endpoints and for a device whose
  // input configurations cannot be listed.
  virtual bool offers_input() = 0;
  virtual Expected<DeviceFormat> default_input_format() = 0;
  // The stream is built stopped. On failure the request, and with it its handlers, is released.
  virtual Expected<std::unique_ptr<AudioInputStream>> build_input_stream(
      InputStreamRequest request) = 0;
};

// Keeps a library's change notifications coming while it lives; none comes once it is gone.
class DeviceWatch {
 public:
  virtual ~DeviceWatch() = default;
  DeviceWatch() = default;
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

  // False once the sound server has gone away; no notification comes after that.
  virtual bool connected() = 0;
};

// Called when the sound server's devices may have changed. Runs on the library's executor and must
// return quickly; several changes may come as one call, and a call may find nothing changed.
using DeviceChangeHandler = std::function<void()>;

class AudioDeviceLibrary {
 public:
  virtual ~AudioDeviceLibrary() = default;
  AudioDeviceLibrary() = default;
  AudioDeviceLibrary(const AudioDeviceLibrary&) = delete;
  AudioDeviceLibrary& operator=(const AudioDeviceLibrary&) = delete;

  // The system's default input device; null when there is none. Fails with a text that can be
  // shown to the user when the system could not be asked (its sound server did not answer).
  virtual Expected<std::unique_ptr<AudioDevice>> default_input_device() = 0;
  // The capture side of the system's default output device, which carries what that output
  // plays. Never the default input device. Fails with a text that can be shown to the user when
  // there is no output device or the default output offers no capture side.
  virtual Expected<std::unique_ptr<AudioDevice>> default_output_monitor() = 0;
  // Every active device, input and output alike, in the library's order. Fails as a whole.
  virtual Expected<std::vector<std::unique_ptr<AudioDevice>>> devices() = 0;
  // Calls `on_change` whenever a device comes, goes or changes (its mute switch, its suspension),
  // whenever a default device moves, and once when the sound server goes away. Fails when the
  // sound server cannot be reached.
  virtual Expected<std::unique_ptr<DeviceWatch>> watch_devices(DeviceChangeHandler on_change) = 0;
};

}  // namespace parlevo::audio
