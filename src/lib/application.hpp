#pragma once
// The program's start-up: assembles the shell, sets up logging and runs the window's event loop.

#include <span>
#include <string_view>

namespace parlevo {

// Does not return: the process ends inside, with status 0 when the window closes or an option
// has been answered, 2 for an option it does not know, and 101 when start-up fails.
[[noreturn]] void run_application(std::span<const std::string_view> arguments);

}  // namespace parlevo
