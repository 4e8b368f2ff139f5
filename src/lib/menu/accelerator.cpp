/*
 * Parses accelerator text into modifier flags and an X keysym name. parse_accelerator() splits the
 * text on '+' and requires every part but the last to name a modifier, and the last to name a key.
 * Its error texts say which rule a part broke. Matching folds case with lower(), so "ctrl+S" and
 * "Ctrl+s" give the same result.
 */
#include "lib/menu/accelerator.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace parlevo::menu {
namespace {

std::string lower(std::string_view text) {
  std::string result(text);
  std::ranges::transform(result, result.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// Named keys, in lower case, with their keysym names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 46> named_keys{{
    {"enter", "Return"},
    {"return", "Return"},
    {"tab", "Tab"},
    {"space", "space"},
    {"backspace", "BackSpace"},
    {"delete", "Delete"},
    {"del", "Delete"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"insert", "Insert"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "Page_Up"},
    {"pagedown", "Page_Down"},
    {"up", "Up"},
    {"down", "Down"},
    {"left", "Left"},
    {"right", "Right"},
    {"arrowup", "Up"},
    {"arrowdown", "Down"},
    {"arrowleft", "Left"},
    {"arrowright", "Right"},
    {"plus", "plus"},
    {"minus", "minus"},
    {"-", "minus"},
    {"equal", "equal"},
    {"=", "equal"},
    {"comma", "comma"},
    {",", "comma"},
    {"period", "period"},
    {".", "period"},
    {"slash", "slash"},
    {"/", "slash"},
    {"backslash", "backslash"},
    {"\\", "backslash"},
    {"semicolon", "semicolon"},
    {";", "semicolon"},
    {"quote", "apostrophe"},
    {"'", "apostrophe"},
    {"backquote", "grave"},
    {"`", "grave"},
    {"bracketleft", "bracketleft"},
    {"[", "bracketleft"},
    {"bracketright", "bracketright"},
    {"]", "bracketright"},
    {"printscreen", "Print"},
}};

std::optional<std::string> key_name(std::string_view word) {
  // A single letter or digit is its own keysym, in lower case.
  if (word.size() == 1 && std::isalnum(static_cast<unsigned char>(word[0])))
    return lower(word);
  const std::string folded = lower(word);
  // F keys take one or two digits after 'f', with no leading zero and a value from 1 to 24: "f5"
  // gives F5 and "F24" gives F24. "f0", "f05" and "f25" fall through to the named keys and are
  // refused there.
  if (folded.size() >= 2 && folded.size() <= 3 && folded[0] == 'f' &&
      std::all_of(folded.begin() + 1, folded.end(), [](char c) { return std::isdigit(c); })) {
    const int number = std::stoi(folded.substr(1));
    if (number >= 1 && number <= 24 && folded[1] != '0')
      return fmt::format("F{}", number);
  }
  for (const auto& [name, keysym] : named_keys)
    if (name == folded)
      return std::string(keysym);
  return std::nullopt;
}

// Sets the modifier that `word` names; false when it names none.
bool apply_modifier(std::string_view word, Accelerator& accelerator) {
  const std::string folded = lower(word);
  // Every CmdOrCtrl spelling sets control, the same as Ctrl.
  if (folded == "ctrl" || folded == "control" || folded == "cmdorctrl" ||
      folded == "commandorcontrol" || folded == "cmdorcontrol" || folded == "commandorctrl") {
    accelerator.control = true;
  } else if (folded == "shift") {
    accelerator.shift = true;
  } else if (folded == "alt" || folded == "option") {
    accelerator.alt = true;
  } else if (folded == "super" || folded == "cmd" || folded == "command" || folded == "meta") {
    accelerator.super = true;
  } else {
    return false;
  }
  return true;
}

}  // namespace

Expected<Accelerator> parse_accelerator(std::string_view text) {
  if (text.empty())
    return fail("the accelerator is empty");
  Accelerator accelerator;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    const std::string_view word =
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    const bool last = plus == std::string_view::npos;
    // An empty part comes from a leading, trailing or doubled '+'. So "Ctrl++" and "Ctrl+" are
    // refused, and the + key must be written Plus.
    if (word.empty())
      return fail(
          fmt::format("the accelerator `{}` has an empty part (write Plus for the + key)", text));
    if (last) {
      auto key = key_name(word);
      if (!key) {
        // A last part that names a modifier, as in "Ctrl+Shift", gets its own message instead of
        // "unknown key".
        if (apply_modifier(word, accelerator))
          return fail(fmt::format("the accelerator `{}` has no key", text));
        return fail(fmt::format("the accelerator `{}` names an unknown key `{}`", text, word));
      }
      accelerator.key = std::move(*key);
      return accelerator;
    }
    if (!apply_modifier(word, accelerator)) {
      if (key_name(word))
        return fail(fmt::format("the accelerator `{}` names a key before its last part", text));
      return fail(fmt::format("the accelerator `{}` names an unknown modifier `{}`", text, word));
    }
    // Moving start past the '+' reaches the next part. The loop ends only through a return.
    start = plus + 1;
  }
}

}  // namespace parlevo::menu
