#pragma once
// Pure rules for the page's downloads: which origin a download comes from, and the file name
// the save dialog suggests.

#include <optional>
#include <string>
#include <string_view>

namespace parlevo::platform::gtk {

// The origin that made the download's address: a blob: address names the origin of the
// document that made it; a data: address, about:, or anything without a host names none.
std::optional<std::string> download_origin(std::string_view uri);

// The page's suggested file name made safe to offer: only the last path part, without control
// characters, leading dots or surrounding blanks, at most 255 bytes of whole UTF-8 characters;
// "download" when nothing is left.
std::string safe_download_name(std::string_view suggested);

}  // namespace parlevo::platform::gtk
