#include "lib/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace parlevo {

void name_this_thread(std::string_view name) {
  // Linux keeps 15 bytes and a terminator, and refuses a longer name outright.
  constexpr std::size_t kept = 15;
  const std::string truncated(name.substr(0, kept));
  pthread_setname_np(pthread_self(), truncated.c_str());
}

}  // namespace parlevo
