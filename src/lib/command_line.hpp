#pragma once
// The program's few options: it opens its window when started without any, and otherwise only
// says what it is. Everything else about it is fixed when it is built.

#include <span>
#include <string>
#include <string_view>

#include "lib/shell_configuration.hpp"

namespace parlevo {

struct CommandLine {
  enum class Action { open_window, show_version, show_help, refuse };
  Action action = Action::open_window;
  std::string refused;  // the argument that was not understood
};

// The arguments after the program's name.
CommandLine read_command_line(std::span<const std::string_view> arguments);

// "Parlevo 0.3.1" and a line end.
std::string version_text(const Identity& identity);

// What the program is, where its log is, and its options.
std::string help_text(const Identity& identity, std::string_view log_file);

}  // namespace parlevo
