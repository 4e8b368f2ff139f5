#pragma once
// What the shell's operations need of the desktop beyond the window, each platform bringing
// its own: the standard folders, how the program was installed, and image decoding.

#include <memory>
#include <optional>
#include <string>

#include "lib/operations/image.hpp"
#include "lib/operations/standard_folders.hpp"

namespace parlevo::platform {

std::unique_ptr<StandardFolders> make_standard_folders(std::string app_identifier);

// The kind of package that the running program was installed from ("deb" for our Debian
// package), or none for a program run from elsewhere (a build tree).
std::optional<std::string> installed_bundle_type();

std::unique_ptr<ImageDecoder> make_image_decoder();

}  // namespace parlevo::platform
