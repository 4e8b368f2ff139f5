/*
 * Turns the arguments after the program's name into one action, and renders the version and help
 * texts from the build's identity. An empty list opens the window, a lone version or help flag
 * shows that text, and anything else is refused along with the argument to report.
 */
#include "lib/command_line.hpp"

#include <fmt/format.h>

namespace parlevo {

CommandLine read_command_line(std::span<const std::string_view> arguments) {
  if (arguments.empty())
    return {};
  const std::string_view first = arguments.front();
  const bool version = first == "--version" || first == "-V";
  const bool help = first == "--help" || first == "-h";
  // One option at a time: anything after it would be ignored, which hides a mistake.
  if (arguments.size() == 1 && version)
    return {CommandLine::Action::show_version, {}};
  if (arguments.size() == 1 && help)
    return {CommandLine::Action::show_help, {}};
  // The refused argument is the one after a recognised flag, or else the first one: for `--help
  // extra` it is `extra`, and for `--foo` it is `--foo`.
  return {CommandLine::Action::refuse, std::string(version || help ? arguments[1] : first)};
}

std::string version_text(const Identity& identity) {
  return fmt::format("{} {}\n", identity.product_name, identity.version);
}

std::string help_text(const Identity& identity, std::string_view log_file) {
  return fmt::format(
      "Usage: parlevo [--help | --version]\n"
      "\n"
      "{name} {version}: {description}.\n"
      "Opens the {name} web application in its own window and, when the application asks,\n"
      "captures the microphone and streams the speech to the transcription service.\n"
      "\n"
      "Options:\n"
      "  -h, --help     show this help and exit\n"
      "  -V, --version  show the program's name and version and exit\n"
      "\n"
      "Log file: {log}\n"
      "The window's web data (cookies, storage, cache) is kept beside the log folder.\n",
      fmt::arg("name", identity.product_name), fmt::arg("version", identity.version),
      fmt::arg("description", identity.description), fmt::arg("log", log_file));
}

}  // namespace parlevo
