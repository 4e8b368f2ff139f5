#pragma once
// How the program was installed on Linux: from our Debian package when dpkg's database lists
// the running executable among the package's files.

#include <optional>
#include <string>
#include <string_view>

namespace parlevo::platform::desktop {

// "deb" when `executable` (an absolute path with links resolved) is a file of `package` in the
// dpkg database under `dpkg_admin_folder`; none otherwise (a build tree, a copied binary).
std::optional<std::string> installed_package_kind(
    std::string_view executable, std::string_view package,
    std::string_view dpkg_admin_folder = "/var/lib/dpkg");

// The running program's executable, links resolved; empty when it cannot be told.
std::string running_executable();

}  // namespace parlevo::platform::desktop
