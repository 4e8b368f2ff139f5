#pragma once
// Speech for the tests and benchmarks of the local proxy: text spoken by espeak-ng, in the
// audio format the proxy takes.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace parlevo::dev {

// Seconds of silence around the speech, so that a decoder's speech detection sees an
// utterance begin and end.
struct SilencePadding {
  double before = 0;
  double after = 0;
};

// `text` spoken by espeak-ng (in `voice`, one of espeak-ng's voice names, 130 words a minute) and
// converted by sox to 16 kHz mono signed 16-bit little-endian bytes, without dither so that every
// run gives the same samples. Works in `folder`; throws std::runtime_error when a tool fails.
std::vector<std::uint8_t> spoken_pcm16k(std::string_view text, SilencePadding padding,
                                        const std::filesystem::path& folder,
                                        std::string_view voice = "en-us");

}  // namespace parlevo::dev
