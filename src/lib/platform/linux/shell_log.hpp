#pragma once
// The window shell's log records, written through the program's one logging facility under a
// target of their own.

#include <string_view>
#include <utility>

#include "lib/logging.hpp"

namespace parlevo::platform::gtk {

inline constexpr std::string_view shell_log_target = "app_lib::shell";

template <class... Args>
void shell_log(logging::Level level, fmt::format_string<Args...> format, Args&&... args) {
  logging::log(level, shell_log_target, format, std::forward<Args>(args)...);
}

}  // namespace parlevo::platform::gtk
