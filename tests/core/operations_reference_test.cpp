// The reference page for web developers (docs/shell-operations.md) must list exactly the
// operations that the page's grant holds: one "## <module>" section each, with a table whose
// rows begin with the operation's name in backticks.

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/shell_configuration.hpp"

namespace parlevo {
namespace {

std::set<std::string> documented_operations(std::istream& page) {
  std::set<std::string> operations;
  std::string module;
  bool in_operation_table = false;  // a table whose header begins "| operation |"
  for (std::string line; std::getline(page, line);) {
    if (line.starts_with("## "))
      module = line.substr(3);
    if (!line.starts_with("|")) {
      in_operation_table = false;
      continue;
    }
    if (line.starts_with("| operation |"))
      in_operation_table = true;
    if (!in_operation_table || module.empty() || !line.starts_with("| `"))
      continue;
    const auto end = line.find('`', 3);
    if (end != std::string::npos)
      operations.insert(module + "|" + line.substr(3, end - 3));
  }
  return operations;
}

TEST(OperationsReference, ListsExactlyTheGrantedOperations) {
  std::ifstream page(PARLEVO_SOURCE_DIR "/docs/shell-operations.md");
  ASSERT_TRUE(page) << "no docs/shell-operations.md";
  const auto documented = documented_operations(page);
  const auto& granted = compiled_shell_configuration().grant.operations();

  for (const auto& operation : documented)
    EXPECT_TRUE(granted.contains(operation)) << operation << " is documented but not granted";
  for (const auto& operation : granted)
    EXPECT_TRUE(documented.contains(operation)) << operation << " is granted but not documented";
}

}  // namespace
}  // namespace parlevo
