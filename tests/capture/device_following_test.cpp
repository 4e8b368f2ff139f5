// A capture thread following its source's device on the in-memory audio library: the default
// moving, the device going away with and without a replacement, its coming back, and the state of
// a microphone (muted) told to the page.

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/capture/conversion.hpp"
#include "audio/capture/microphone_capture.hpp"
#include "audio/capture/system_audio_capture.hpp"
#include "capture_run.hpp"
#include "memory_audio_device.hpp"
#include "support/recorders.hpp"

namespace parlevo::audio {
namespace {

using namespace std::chrono_literals;
using testing::CaptureRun;
using testing::MemoryAudioDeviceLibrary;
using testing::MemoryDeviceConfig;
using testing::Pause;
using testing::StreamError;

// A 16 kHz mono device whose blocks carry `value`, so that what reaches the channel tells which
// device it came from.
MemoryDeviceConfig device(std::string identifier, std::string name, std::int16_t value) {
  MemoryDeviceConfig config;
  config.identifier = std::move(identifier);
  config.name = std::move(name);
  config.format = DeviceFormat{16000, 1, DeviceSampleFormat::i16};
  config.script = {std::vector<std::int16_t>(160, value)};
  return config;
}

const AudioChunk laptop_block = encode_chunk(std::vector<std::int16_t>(160, 1));
const AudioChunk headset_block = encode_chunk(std::vector<std::int16_t>(160, 2));

class DeviceFollowingTest : public testing::CaptureThreadTest {
 protected:
  DeviceFollowingTest() { library->default_device = device("laptop", "Laptop Mic", 1); }

  std::unique_ptr<CaptureRun> start() { return run(MicrophoneCapture(library)); }

  // The next chunk on the channel; none after a while.
  std::optional<AudioChunk> next_chunk() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto chunk = channel.receiver.try_receive())
        return chunk;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

  std::vector<std::string> started_devices() const {
    std::vector<std::string> devices;
    for (const auto& event : events->named("mic-started"))
      devices.push_back(event.payload["device"]);
    return devices;
  }

  void plug_in_headset(bool notify = true) {
    library->change_devices(
        [](MemoryAudioDeviceLibrary& devices) {
          devices.default_device = device("headset", "Headset Mic", 2);
        },
        notify);
  }
};

TEST_F(DeviceFollowingTest, MovesToTheNewDefaultAndTellsThePage) {
  auto run = start();
  ASSERT_EQ(next_chunk(), laptop_block);

  plug_in_headset();
  ASSERT_EQ(next_chunk(), headset_block);
  ASSERT_TRUE(events->wait_for("mic-started", 2));
  activity.end();
  ASSERT_TRUE(run->wait_finished());

  EXPECT_EQ(started_devices(), (std::vector<std::string>{"Laptop Mic", "Headset Mic"}));
  EXPECT_TRUE(log->contains("INFO Mic device changed: Laptop Mic → Headset Mic"));
  EXPECT_TRUE(events->named("capture-error").empty());
  EXPECT_EQ(library->probe->built, 2);
  EXPECT_EQ(library->probe->released, 2);
  EXPECT_EQ(activity.device_switches(), 1u);
  EXPECT_TRUE(channel.receiver.closed());
}

TEST_F(DeviceFollowingTest, ChangesThatLeaveTheDefaultAsItWasLeaveTheStreamAlone) {
  struct Case {
    std::string name;
    std::function<void(MemoryAudioDeviceLibrary&)> change;
  };
  // Another device comes or goes; or the default is, for a moment, none (the server between two
  // defaults) or one this source does not take.
  const Case cases[] = {
      {"nothing_changed", [](auto&) {}},
      {"no_default_for_a_moment", [](auto& devices) { devices.default_device.reset(); }},
  };
  auto run = start();
  ASSERT_EQ(next_chunk(), laptop_block);
  for (const Case& c : cases)
    library->change_devices(c.change);
  // A last move shows that every change before it has been looked at.
  plug_in_headset();
  ASSERT_TRUE(events->wait_for("mic-started", 2));
  activity.end();
  ASSERT_TRUE(run->wait_finished());

  EXPECT_EQ(started_devices(), (std::vector<std::string>{"Laptop Mic", "Headset Mic"}));
  EXPECT_EQ(library->probe->built, 2);
  EXPECT_EQ(activity.device_switches(), 1u);
}

// The device's stream fails (the device unplugged) before the sound server tells of the change.
struct Loss {
  std::string name;
  // What the library offers as the default once the device is gone.
  std::function<void(MemoryAudioDeviceLibrary&)> afterwards;
  bool replaced;
};

class DeviceLoss : public DeviceFollowingTest, public ::testing::WithParamInterface<Loss> {};

TEST_P(DeviceLoss, MovesOnToAnotherDeviceOrTellsThePageAndWaitsForOne) {
  std::promise<void> unplug;
  library->default_device->script.insert(
      library->default_device->script.end(),
      {Pause{unplug.get_future().share()}, StreamError{"Device unplugged"}});
  auto run = start();
  ASSERT_EQ(next_chunk(), laptop_block);
  library->change_devices(GetParam().afterwards, false);
  unplug.set_value();

  if (!GetParam().replaced) {
    ASSERT_TRUE(events->wait_for("capture-error"));
    EXPECT_EQ(events->named("capture-error")[0].payload_text,
              R"({"error":"Mic: Device unplugged"})");
    // The session goes on, and the next device the server tells of is captured.
    EXPECT_FALSE(run->finished());
    plug_in_headset();
  }
  ASSERT_EQ(next_chunk(), headset_block);
  ASSERT_TRUE(events->wait_for("mic-started", 2));
  activity.end();
  ASSERT_TRUE(run->wait_finished());

  EXPECT_EQ(started_devices(), (std::vector<std::string>{"Laptop Mic", "Headset Mic"}));
  EXPECT_TRUE(log->contains("ERROR Mic stream error: Device unplugged"));
  EXPECT_EQ(log->contains("INFO Mic device changed: Laptop Mic → Headset Mic"),
            GetParam().replaced);
  EXPECT_EQ(events->named("capture-error").size(), GetParam().replaced ? 0u : 1u);
  EXPECT_EQ(activity.device_switches(), 1u);
  EXPECT_TRUE(channel.receiver.closed());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceLoss,
    ::testing::Values(
        Loss{"another_device_left",
             [](auto& devices) { devices.default_device = device("headset", "Headset Mic", 2); },
             true},
        Loss{"none_left", [](auto& devices) { devices.default_device.reset(); }, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(DeviceFollowingTest, AStreamThatFailsOnADeviceStillThereIsOpenedAgainOnTheNextChange) {
  std::promise<void> fail_now;
  library->default_device->script.insert(
      library->default_device->script.end(),
      {Pause{fail_now.get_future().share()}, StreamError{"Stream killed"}});
  auto run = start();
  ASSERT_EQ(next_chunk(), laptop_block);
  fail_now.set_value();
  ASSERT_TRUE(events->wait_for("capture-error"));
  // Not at once, which could go on for ever with a device that always fails.
  EXPECT_EQ(library->probe->built, 1);

  library->notify_change();
  ASSERT_TRUE(events->wait_for("mic-started", 2));
  EXPECT_EQ(next_chunk(), laptop_block);
  activity.end();
  ASSERT_TRUE(run->wait_finished());
  EXPECT_EQ(started_devices(), (std::vector<std::string>{"Laptop Mic", "Laptop Mic"}));
  EXPECT_EQ(events->named("capture-error")[0].payload_text, R"({"error":"Mic: Stream killed"})");
}

TEST_F(DeviceFollowingTest, TellsThePageWhenTheServerMutesAndUnmutesTheMicrophone) {
  library->default_device->muted = true;
  auto run = start();
  ASSERT_TRUE(events->wait_for("mic-state"));
  library->change_devices([](auto& devices) { devices.default_device->muted = false; });
  ASSERT_TRUE(events->wait_for("mic-state", 2));
  activity.end();
  ASSERT_TRUE(run->wait_finished());

  EXPECT_EQ(events->names(), (std::vector<std::string>{"mic-started", "mic-state", "mic-state"}));
  const auto states = events->named("mic-state");
  EXPECT_EQ(states[0].payload_text, R"({"device":"Laptop Mic","state":"muted"})");
  EXPECT_EQ(states[1].payload_text, R"({"device":"Laptop Mic","state":"ok"})");
  EXPECT_TRUE(log->contains("INFO Mic state: muted (Laptop Mic)"));
  EXPECT_TRUE(log->contains("INFO Mic state: ok (Laptop Mic)"));
}

TEST_F(DeviceFollowingTest, TheSystemAudioFollowsTheDefaultOutputAndHasNoState) {
  MemoryDeviceConfig speakers = device("speakers.monitor", "Monitor of Speakers", 1);
  speakers.offers_input = false;
  speakers.muted = true;
  library->output_monitor = speakers;
  auto run = this->run(SystemAudioCapture(library));
  ASSERT_EQ(next_chunk(), laptop_block);
  library->change_devices([](auto& devices) {
    devices.output_monitor = device("headphones.monitor", "Monitor of Headphones", 2);
    devices.output_monitor->offers_input = false;
  });
  ASSERT_EQ(next_chunk(), headset_block);
  activity.end();
  ASSERT_TRUE(run->wait_finished());

  EXPECT_EQ(events->names(),
            (std::vector<std::string>{"system-audio-started", "system-audio-started"}));
  EXPECT_EQ(events->events()[1].payload_text, R"({"device":"Monitor of Headphones"})");
  EXPECT_TRUE(log->contains(
      "INFO System audio device changed: Monitor of Speakers → Monitor of Headphones"));
  EXPECT_EQ(library->probe->built, 0) << "the microphone was opened";
}

}  // namespace
}  // namespace parlevo::audio
