// The program's options: what each command line asks for, and what the answers say.

#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/command_line.hpp"

namespace parlevo {
namespace {

using Action = CommandLine::Action;
using ::testing::HasSubstr;

// Only no arguments, or exactly one of the four known flags, is accepted; `refused` holds the
// argument that made the line unacceptable, such as the second flag, and flags are matched with
// case, so --Version is refused.
TEST(CommandLine, TellsWhatTheArgumentsAskFor) {
  const struct {
    std::vector<std::string_view> arguments;
    Action action;
    std::string refused;
  } cases[] = {
      {{}, Action::open_window, ""},
      {{"--version"}, Action::show_version, ""},
      {{"-V"}, Action::show_version, ""},
      {{"--help"}, Action::show_help, ""},
      {{"-h"}, Action::show_help, ""},
      {{"--verbose"}, Action::refuse, "--verbose"},
      {{"https://elsewhere.example/"}, Action::refuse, "https://elsewhere.example/"},
      {{"--help", "--version"}, Action::refuse, "--version"},
      {{"--version", "extra"}, Action::refuse, "extra"},
      {{"--Version"}, Action::refuse, "--Version"},
  };
  // The arguments are printed with a failure, so the failing case can be found.
  for (const auto& c : cases) {
    const CommandLine read = read_command_line(c.arguments);
    EXPECT_EQ(read.action, c.action) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(read.refused, c.refused) << ::testing::PrintToString(c.arguments);
  }
}

// version_text is the name and version on one line; help_text also carries the description, the
// log path it is given and both flags.
TEST(CommandLine, AnswersNameTheProgramItsLogAndItsOptions) {
  const Identity identity{"Parlevo", "0.3.1", "com.parlevo.companion",
                          "AI-powered real-time interview analysis copilot", "Parlevo"};
  EXPECT_EQ(version_text(identity), "Parlevo 0.3.1\n");

  const std::string help =
      help_text(identity, "/home/ada/.local/share/com.parlevo.companion/logs/Parlevo.log");
  EXPECT_THAT(help, HasSubstr("Parlevo 0.3.1: AI-powered real-time interview analysis copilot."));
  EXPECT_THAT(
      help, HasSubstr("Log file: /home/ada/.local/share/com.parlevo.companion/logs/Parlevo.log\n"));
  EXPECT_THAT(help, HasSubstr("--help"));
  EXPECT_THAT(help, HasSubstr("--version"));
}

}  // namespace
}  // namespace parlevo
