#pragma once
// The "app" module: the application's identity (name, version, identifier), how it was
// installed (bundle_type), the shell's version, and the page's application-level listeners.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "lib/operations/shell_module.hpp"
#include "lib/shell_configuration.hpp"

namespace parlevo {

// The application-level events that a page may listen to. On the desktop none of them ever
// fires (the back button is a phone's); a listener is kept all the same, so that a page written
// for every platform runs unchanged.
inline constexpr std::string_view app_events[] = {"back-button"};

class AppModule final : public ShellModule {
 public:
  // `bundle_type` is the kind of package the program was installed from ("deb"), or none.
  AppModule(const Identity& identity, std::optional<std::string> bundle_type);

  void new_document() override { listeners_.clear(); }

 private:
  std::map<std::uint32_t, std::string> listeners_;  // id -> event
  std::uint32_t next_listener_ = 1;
};

}  // namespace parlevo
