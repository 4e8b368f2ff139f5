#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parlevo::dev {

// One "--name value" option that a program accepts.
struct OptionSpec {
  std::string name;  // without the leading dashes
  std::string value_name;
  std::string help;
  std::optional<std::string> default_value;
};

// The options given on a command line, defaults filled in.
class Options {
 public:
  explicit Options(std::map<std::string, std::string, std::less<>> values)
      : values_(std::move(values)) {}

  std::optional<std::string> get(std::string_view name) const;
  // The value of an option that has a default or was required to be given.
  const std::string& at(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// Reads "--name value" and "--name=value" options. Unknown options, missing values and
// stray arguments are errors, so that a typo never silently falls back to a default.
class CommandLine {
 public:
  CommandLine(std::string program, std::string summary, std::vector<OptionSpec> specs);

  // Throws std::invalid_argument with a one-line reason on a malformed command line.
  // Returns nullopt when help was asked for.
  std::optional<Options> parse(std::span<const char* const> args) const;
  std::string usage() const;

 private:
  const OptionSpec* find(std::string_view name) const;

  std::string program_;
  std::string summary_;
  std::vector<OptionSpec> specs_;
};

}  // namespace parlevo::dev
