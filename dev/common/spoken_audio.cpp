/*
 * Makes test speech by writing text to a file, running espeak-ng and then sox through the shell,
 * and reading back the raw samples.
 */
#include "common/spoken_audio.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace parlevo::dev {

std::vector<std::uint8_t> spoken_pcm16k(std::string_view text, SilencePadding padding,
                                        const std::filesystem::path& folder,
                                        std::string_view voice) {
  // The text goes to espeak-ng as a file, so that no character of it reaches the shell.
  const auto script = folder / "speech.txt";
  const auto wav = folder / "speech.wav";
  const auto raw = folder / "speech.raw";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // espeak-ng reads it.
  std::ofstream(script) << text;
  const std::string speak = fmt::format("{} -v '{}' -s 130 -f '{}' -w '{}'", PARLEVO_ESPEAK_NG,
                                        voice, script.string(), wav.string());
  const std::string convert =
      fmt::format("{} -D '{}' -r 16000 -c 1 -b 16 -e signed-integer -t raw '{}' pad {} {}",
                  PARLEVO_SOX, wav.string(), raw.string(), padding.before, padding.after);
  // The sox command runs only if espeak-ng succeeded.
  if (std::system(speak.c_str()) != 0 || std::system(convert.c_str()) != 0)
    throw std::runtime_error("espeak-ng or sox failed");
  std::ifstream in(raw, std::ios::binary);
  // Each sample is two bytes, so one second of audio is 32000 bytes.
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace parlevo::dev
