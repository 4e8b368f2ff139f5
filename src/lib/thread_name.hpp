#pragma once
// Names the program's own threads, so that the system's tools (top, a debugger, the per-thread
// figures under /proc) tell them apart from the toolkit's and from each other.

#include <string_view>

namespace parlevo {

// Names the calling thread. The system may keep only the first 15 bytes.
void name_this_thread(std::string_view name);

}  // namespace parlevo
