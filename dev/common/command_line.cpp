/*
 * Parses long options against a fixed list of OptionSpec entries into an Options map.
 * CommandLine::parse checks each argument in order and takes its value from after "=" or from the
 * next argument. It then fills in defaults for options that were not given. Options answers
 * lookups by name, and usage builds the help text from the same list.
 */
#include "command_line.hpp"

#include <algorithm>
#include <stdexcept>

namespace parlevo::dev {

std::optional<std::string> Options::get(std::string_view name) const {
  if (const auto it = values_.find(name); it != values_.end()) {
    return it->second;
  }
  return std::nullopt;
}

const std::string& Options::at(std::string_view name) const {
  const auto it = values_.find(name);
  if (it == values_.end()) {
    throw std::invalid_argument("missing option --" + std::string(name));
  }
  return it->second;
}

CommandLine::CommandLine(std::string program, std::string summary, std::vector<OptionSpec> specs)
    : program_(std::move(program)), summary_(std::move(summary)), specs_(std::move(specs)) {}

const OptionSpec* CommandLine::find(std::string_view name) const {
  // Linear search comparing each spec's name to the given one.
  const auto it = std::ranges::find(specs_, name, &OptionSpec::name);
  return it == specs_.end() ? nullptr : &*it;
}

std::optional<Options> CommandLine::parse(std::span<const char* const> args) const {
  std::map<std::string, std::string, std::less<>> values;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Help returns nullopt as soon as it is reached; arguments after it are not checked.
    if (arg == "--help" || arg == "-h") {
      return std::nullopt;
    }
    if (!arg.starts_with("--")) {
      throw std::invalid_argument("unexpected argument '" + std::string(arg) + "'");
    }
    arg.remove_prefix(2);
    std::string_view name = arg;
    std::optional<std::string> value;
    // Splits at the first "=", so "--x=a=b" gives the value "a=b" and "--x=" gives an empty value.
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    }
    if (find(name) == nullptr) {
      throw std::invalid_argument("unknown option --" + std::string(name));
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        throw std::invalid_argument("option --" + std::string(name) + " needs a value");
      }
      // The next argument is taken as the value even if it starts with "--".
      value = args[++i];
    }
    // A repeated option keeps its last value.
    values.insert_or_assign(std::string(name), std::move(*value));
  }
  for (const OptionSpec& option : specs_) {
    if (option.default_value && !values.contains(option.name)) {
      // Defaults fill only options that were not given. An option with no default that was not
      // given stays absent, and at() throws for it.
      values.emplace(option.name, *option.default_value);
    }
  }
  return Options(std::move(values));
}

std::string CommandLine::usage() const {
  std::string text = "Usage: " + program_ + " [options]\n" + summary_ + "\n\nOptions:\n";
  for (const OptionSpec& option : specs_) {
    std::string left = "  --" + option.name + " " + option.value_name;
    // Pads the left column to 30 characters, always leaving at least two spaces before the help
    // text.
    left.resize(std::max<std::size_t>(left.size() + 2, 30), ' ');
    text += left + option.help;
    if (option.default_value) {
      text += " (default: " + *option.default_value + ")";
    }
    text += '\n';
  }
  text += "  --help                      show this text\n";
  return text;
}

}  // namespace parlevo::dev
