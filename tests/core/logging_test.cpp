#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/log_text.hpp"
#include "lib/logging.hpp"

namespace parlevo::logging {
namespace {

using namespace std::chrono;

sys_seconds utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

// Keeps the process's time zone set to `zone` for the scope.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ"))
      previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", previous_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string previous_;
};

struct LineCase {
  system_clock::time_point when;
  Level level;
  const char* target;
  const char* message;
  const char* expected;
};

TEST(LogLine, IsWrittenInUtcWhateverTheLocalZone) {
  // Two hours ahead of UTC: local 10:00:00 is 08:00:00 UTC, and local midnight is yesterday.
  ScopedTimeZone zone("XXX-2");
  const LineCase cases[] = {
      {utc(2025, 3, 1, 8, 0, 0), Level::info, "app_lib::audio", "Mic device: USB",
       "[2025-03-01][08:00:00][INFO][app_lib::audio] Mic device: USB\n"},
      {utc(2024, 12, 31, 23, 30, 5) + milliseconds(999), Level::error, "app_lib::audio", "x",
       "[2024-12-31][23:30:05][ERROR][app_lib::audio] x\n"},
      {utc(2025, 1, 2, 3, 4, 5), Level::warn, "t", "", "[2025-01-02][03:04:05][WARN][t] \n"},
      {utc(2025, 1, 2, 3, 4, 5), Level::debug, "webkit", "d",
       "[2025-01-02][03:04:05][DEBUG][webkit] d\n"},
      {utc(2025, 1, 2, 3, 4, 5), Level::trace, "beast", "t",
       "[2025-01-02][03:04:05][TRACE][beast] t\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_line(c.when, c.level, c.target, c.message), c.expected);
}

TEST(LogText, ControlCharactersAreReplacedAndEveryOtherByteKept) {
  const struct {
    std::string_view text;
    std::string_view shown;
  } cases[] = {
      {"", ""},
      {"plain text, 100% [ok] ~", "plain text, 100% [ok] ~"},
      {"quota\r\n[2025-03-01][12:00:00][INFO][t] forged",
       "quota??[2025-03-01][12:00:00][INFO][t] forged"},
      {"tab\tbell\aescape\x1b[2J", "tab?bell?escape?[2J"},
      {std::string_view("nul\0end", 7), "nul?end"},
      {"\x01\x1f\x20\x7e\x7f", "?? ~?"},
      {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xa4", "caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xa4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(printable(c.text), c.shown) << c.text;
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("parlevo-log-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    path_ = folder_ / "Parlevo.log";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  void fill(std::size_t bytes) {
    std::ofstream(path_, std::ios::binary) << std::string(bytes, 'x');
  }
  std::string content() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::filesystem::path folder_;
  std::filesystem::path path_;
};

TEST_F(LogFileTest, IsStartedAnewAtOpenOnlyFromTheLimitOn) {
  struct Case {
    std::size_t existing;
    std::size_t kept;
  };
  for (const Case c : {Case{0, 0}, Case{39999, 39999}, Case{40000, 0}, Case{50000, 0}}) {
    fill(c.existing);
    auto output = FileOutput::open(path_);
    ASSERT_TRUE(output.ok()) << output.error();
    EXPECT_EQ(std::filesystem::file_size(path_), c.kept) << "existing " << c.existing;
  }
}

TEST_F(LogFileTest, RotatesBeforeALineThatWouldPassTheLimit) {
  struct Case {
    std::size_t existing;
    std::size_t line;
    std::size_t size_after;
  };
  const Case cases[] = {
      {39990, 10, 40000},  // exactly at the limit: appended
      {39990, 11, 11},     // one byte past: the file starts anew with the line
      {0, 50000, 50000},   // a long line into an empty file is written whole
      {1, 40000, 40000},   // non-empty and past: rotated first
  };
  for (const auto& c : cases) {
    fill(c.existing);
    auto output = FileOutput::open(path_);
    ASSERT_TRUE(output.ok()) << output.error();
    const std::string line(c.line - 1, 'a');
    (*output)->write(line + "\n");
    EXPECT_EQ(std::filesystem::file_size(path_), c.size_after) << c.existing << " + " << c.line;
    if (c.size_after == c.line) {
      EXPECT_EQ(content(), line + "\n");
    }
  }
}

TEST_F(LogFileTest, EachLineIsInTheFileWhenWriteReturns) {
  auto output = FileOutput::open(path_);
  ASSERT_TRUE(output.ok());
  (*output)->write("first\n");
  EXPECT_EQ(content(), "first\n");
  (*output)->write("second\n");
  EXPECT_EQ(content(), "first\nsecond\n");
}

TEST_F(LogFileTest, AFileDeletedBehindItsBackIsBegunAnewAtRotation) {
  fill(39995);
  auto output = FileOutput::open(path_);
  ASSERT_TRUE(output.ok());
  std::filesystem::remove(path_);
  (*output)->write("0123456789\n");
  EXPECT_EQ(content(), "0123456789\n");
}

TEST_F(LogFileTest, OpeningInAMissingFolderFailsWithADescription) {
  auto output = FileOutput::open(folder_ / "missing" / "Parlevo.log");
  ASSERT_FALSE(output.ok());
  EXPECT_NE(output.error().find("missing"), std::string::npos) << output.error();
}

}  // namespace
}  // namespace parlevo::logging
