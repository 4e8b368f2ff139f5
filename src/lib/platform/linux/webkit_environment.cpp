/*
 * Sets nothing in the environment: prepare_webkit_environment has an empty body.
 */
#include "lib/platform/linux/webkit_environment.hpp"

namespace parlevo::platform::gtk {

void prepare_webkit_environment() {}

}  // namespace parlevo::platform::gtk
