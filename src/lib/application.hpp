#pragma once
// The program's start-up: assembles the shell, sets up logging and runs the window's event loop.

namespace parlevo {

// Does not return: the process ends inside, with status 0 when the window closes and 101 when
// start-up fails.
[[noreturn]] void run_application();

}  // namespace parlevo
