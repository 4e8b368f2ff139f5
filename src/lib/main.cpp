/*
 * Starts the application with the arguments after the program's name.
 */
#include <string_view>
#include <vector>

#include "lib/application.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  parlevo::run_application(arguments);
}
