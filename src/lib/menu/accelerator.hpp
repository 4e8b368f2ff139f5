#pragma once
// Keyboard accelerators as the page writes them: modifiers and one key joined by '+', such as
// "CmdOrCtrl+Shift+S" or "F5". Words are matched without regard to case.

#include <string>
#include <string_view>

#include "lib/expected.hpp"

namespace parlevo::menu {

struct Accelerator {
  bool control = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  std::string key;  // the key's X keysym name ("s", "F5", "Page_Up", "plus")

  friend bool operator==(const Accelerator&, const Accelerator&) = default;
};

// "Ctrl"/"Control", "CmdOrCtrl"/"CommandOrControl" (Control here), "Shift", "Alt"/"Option",
// "Super"/"Cmd"/"Command"/"Meta"; keys: letters, digits, F1 to F24, and named keys such as
// "Enter", "Space", "PageUp", "ArrowLeft", "Plus" or a punctuation character.
Expected<Accelerator> parse_accelerator(std::string_view text);

}  // namespace parlevo::menu
