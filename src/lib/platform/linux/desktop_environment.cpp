/*
 * Supplies the Linux versions of the platform's desktop services: XDG standard folders built from
 * the process environment, an installed-package check, and a PixbufDecoder for images.
 */
#include "lib/platform/desktop_environment.hpp"

#include "lib/platform/linux/installed_package.hpp"
#include "lib/platform/linux/pixbuf_decoder.hpp"
#include "lib/platform/linux/xdg_folders.hpp"

namespace parlevo::platform {

// The name of our Debian package.
constexpr std::string_view package_name = "parlevo";

std::unique_ptr<StandardFolders> make_standard_folders(std::string app_identifier) {
  return std::make_unique<desktop::XdgFolders>(
      desktop::process_environment(std::move(app_identifier)));
}

std::optional<std::string> installed_bundle_type() {
  // Asks which kind of package, if any, holds the running executable, matched against the package
  // name above.
  return desktop::installed_package_kind(desktop::running_executable(), package_name);
}

std::unique_ptr<ImageDecoder> make_image_decoder() {
  return std::make_unique<desktop::PixbufDecoder>();
}

}  // namespace parlevo::platform
