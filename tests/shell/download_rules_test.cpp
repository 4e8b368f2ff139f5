// The rules of the page's downloads: whose download it is, and the name the save dialog offers.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lib/platform/linux/download_rules.hpp"

namespace parlevo::platform::gtk {
namespace {

TEST(DownloadOrigin, IsTheMakersOriginOrNone) {
  const struct {
    const char* uri;
    std::optional<std::string> origin;
  } cases[] = {
      {"http://127.0.0.1:3000/files/report.pdf", "http://127.0.0.1:3000"},
      {"blob:http://127.0.0.1:3000/4f1c2a9e-0000-4000-8000-000000000000", "http://127.0.0.1:3000"},
      {"blob:http://127.0.0.1:3001/4f1c2a9e-0000-4000-8000-000000000000", "http://127.0.0.1:3001"},
      {"blob:null/4f1c2a9e-0000-4000-8000-000000000000", std::nullopt},
      {"data:text/plain,hello", std::nullopt},
      {"about:blank", std::nullopt},
      {"blob:", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(download_origin(c.uri), c.origin) << c.uri;
}

TEST(SafeDownloadName, KeepsOnlyAPlainFileName) {
  const struct {
    std::string suggested;
    std::string offered;
  } cases[] = {
      {"interview notes.txt", "interview notes.txt"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\autostart\\evil.desktop", "evil.desktop"},
      {".hidden", "hidden"},
      {"...", "download"},
      {"", "download"},
      {"folder/", "download"},
      {"  . report.pdf  ", "report.pdf"},
      {"line\nbreak\tand\x1b[31mescape\x7f.txt", "linebreakand[31mescape.txt"},
      {"résumé – 2026.pdf", "résumé – 2026.pdf"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(safe_download_name(c.suggested), c.offered) << c.suggested;
}

TEST(SafeDownloadName, CutsALongNameAtAWholeCharacter) {
  std::string long_name;
  for (int i = 0; i < 200; ++i)
    long_name += "é";  // two bytes each
  const std::string offered = safe_download_name(long_name + ".txt");
  EXPECT_EQ(offered.size(), 254u);
  EXPECT_EQ(offered, long_name.substr(0, 254));
}

}  // namespace
}  // namespace parlevo::platform::gtk
