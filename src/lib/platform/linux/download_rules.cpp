#include "lib/platform/linux/download_rules.hpp"

#include "lib/platform/linux/trusted_origins.hpp"

namespace parlevo::platform::gtk {
namespace {

constexpr std::string_view blob_prefix = "blob:";
constexpr std::size_t longest_name = 255;  // bytes: the usual file system limit
constexpr std::string_view fallback_name = "download";

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// The bytes that follow a UTF-8 lead byte belong to its character.
bool is_continuation(unsigned char c) {
  return (c & 0xc0) == 0x80;
}

}  // namespace

std::optional<std::string> download_origin(std::string_view uri) {
  if (uri.starts_with(blob_prefix))
    uri.remove_prefix(blob_prefix.size());
  return origin_of(uri);
}

std::string safe_download_name(std::string_view suggested) {
  // Both separators count: a name made on another system may carry either.
  if (const auto last_separator = suggested.find_last_of("/\\");
      last_separator != std::string_view::npos)
    suggested.remove_prefix(last_separator + 1);

  std::string name;
  for (const char c : suggested)
    if (!is_control(static_cast<unsigned char>(c)))
      name += c;

  const auto first_kept = name.find_first_not_of(". \t");
  name.erase(0, first_kept == std::string::npos ? name.size() : first_kept);
  while (!name.empty() && is_blank(name.back()))
    name.pop_back();

  if (name.size() > longest_name) {
    std::size_t cut = longest_name;
    while (cut > 0 && is_continuation(static_cast<unsigned char>(name[cut])))
      --cut;
    name.resize(cut);
  }
  return name.empty() ? std::string(fallback_name) : name;
}

}  // namespace parlevo::platform::gtk
