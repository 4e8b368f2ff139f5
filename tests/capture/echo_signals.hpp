#pragma once
// Signals for the echo canceller's tests and benchmark: noise, speech, and what a room returns of
// them into a microphone.

#include <chrono>
#include <cstdint>
#include <vector>

namespace parlevo::audio::testing {

using Samples = std::vector<std::int16_t>;

// Gaussian noise at `level_db` dBFS (RMS); the same for the same seed.
Samples noise(std::chrono::milliseconds length, unsigned seed = 1, double level_db = -20);

// The given text spoken by espeak-ng at 16 kHz (en-us, or another voice of espeak-ng's).
Samples speech(const char* text, const char* voice = "en-us");

// What a microphone across the room hears of `played`: the direct sound after `delay`, scaled
// by `gain`, followed by a handful of fading reflections over the next 60 ms.
Samples room_echo(const Samples& played, std::chrono::milliseconds delay, double gain);

// Sample-wise sum, clamped to 16 bits; the result is as long as the longer input.
Samples mixed(const Samples& a, const Samples& b);

// Samples `a` shifted later by `offset`, zeros in front, same length.
Samples delayed(const Samples& a, std::chrono::milliseconds offset);

double energy(const Samples& s, std::size_t from, std::size_t to);

}  // namespace parlevo::audio::testing
