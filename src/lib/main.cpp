#include "lib/application.hpp"

int main() {
  parlevo::run_application();
}
