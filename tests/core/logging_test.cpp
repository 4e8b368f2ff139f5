/*
 * Tests the logging library in three layers. format_line turns a time, level, target and message
 * into one bracketed UTC line. printable makes outside text fit to embed by replacing control and
 * invalid bytes with '?' and capping its length. FileOutput appends lines to a file, emptying it
 * at open or before a write once the limit would be passed. Logger hands each record to its
 * outputs, which EachRecordStaysOneLine checks with an in-memory Output.
 */
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/log_text.hpp"
#include "lib/logging.hpp"

namespace parlevo::logging {
namespace {

using namespace std::chrono;

// Builds a UTC instant from calendar fields through sys_days, so the test times do not depend on
// the local zone.
sys_seconds utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

// Keeps the process's time zone set to `zone` for the scope.
class ScopedTimeZone {
 public:
  // Saves any current TZ before overwriting it. tzset makes the C library reread TZ, so local-time
  // conversions see the new zone at once.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ"))
      previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // An empty previous_ means TZ was unset before, so it is removed rather than set back.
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
  // The cases cross a year boundary and use a sub-second time, an empty message and all five
  // levels. The 999 ms case prints 23:30:05, so fractions are dropped, not rounded up.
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

// Outside texts that try to break a log line, forge one or flood the log.
const std::string one_megabyte(1 << 20, 'x');
// The CR LF would end the real record early and make the text after it read as a record of its
// own.
const std::string forged_line = "quota\r\n[2025-03-01][12:00:00][INFO][t] forged";
const std::string ansi_escapes = "\x1b[2J\x1b[31mred\x1b]0;title\x07";

TEST(LogText, ControlCharactersAreReplacedAndEveryOtherByteKept) {
  const struct {
    std::string_view text;
    std::string_view shown;
  } cases[] = {
      {"", ""},
      {"plain text, 100% [ok] ~", "plain text, 100% [ok] ~"},
      {forged_line, "quota??[2025-03-01][12:00:00][INFO][t] forged"},
      {"tab\tbell\aescape\x1b[2J", "tab?bell?escape?[2J"},
      {ansi_escapes, "?[2J?[31mred?]0;title?"},
      {std::string_view("nul\0end", 7), "nul?end"},
      {"\x01\x1f\x20\x7e\x7f", "?? ~?"},
      {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xa4", "caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xa4"},
      // C1 controls (a terminal's CSI among them) and the Unicode line and paragraph separators.
      {"c1 \xc2\x85 \xc2\x9b" "2J \xc2\xa0nbsp", "c1 ? ?2J \xc2\xa0nbsp"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", "line?para?"},
      // Bytes that are not UTF-8: stray continuation, overlong, surrogate, beyond U+10FFFF, cut.
      {"a\x80" "b \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x86", "a?b ?? ??? ???? ??"},
  };
  // A disallowed but valid character becomes one '?' whatever its encoded length. Each byte of an
  // invalid sequence becomes its own '?'. Space and tilde, the ends of printable ASCII, are kept.
  for (const auto& c : cases)
    EXPECT_EQ(printable(c.text), c.shown) << c.text;
}

TEST(LogText, LongTextIsCutOnACharacterBoundaryAndSaysHowLongItWas) {
  // 1 << 20 is 1048576, the number the suffix reports. The kept part is printable_limit bytes, and
  // the suffix gives the original length.
  EXPECT_EQ(printable(one_megabyte), std::string(printable_limit, 'x') + "... (1048576 bytes)");
  // Text exactly printable_limit bytes long is not cut and gets no suffix.
  EXPECT_EQ(printable(std::string(printable_limit, 'y')), std::string(printable_limit, 'y'));
  // A three-byte character that would cross the limit is left out whole.
  EXPECT_EQ(printable("ab\xe2\x86\x92", 4), "ab... (5 bytes)");
  // With a limit of 5, the whole 5-byte text fits, so nothing is cut.
  EXPECT_EQ(printable("ab\xe2\x86\x92", 5), "ab\xe2\x86\x92");
  // A replaced character counts as the one byte it becomes.
  EXPECT_EQ(printable("\n\n\n\n", 3), "???... (4 bytes)");
}

// Every record is one line of the log, whatever a caller passed on without cleaning it.
TEST(LogText, EachRecordStaysOneLine) {
  // Collects every line Logger hands to an Output, so records can be inspected without a file.
  class Lines final : public Output {
   public:
    void write(std::string_view line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
  };
  const auto lines = std::make_shared<Lines>();
  // The test keeps its own pointer to the shared output to read back what Logger wrote.
  const Logger logger({lines});
  for (const std::string& hostile :
       {forged_line, ansi_escapes, one_megabyte + "\n" + forged_line}) {
    lines->lines.clear();
    // The first record carries the hostile text raw and the second passes it through printable.
    // Both must still come out as one line free of CR and escapes.
    logger.write(Level::warn, "app_lib::shell", fmt::format("refused the call of {}", hostile));
    logger.write(Level::warn, "app_lib::shell",
                 fmt::format("refused the call of {}", printable(hostile)));
    ASSERT_EQ(lines->lines.size(), 2u);
    for (const auto& line : lines->lines) {
      // The only newline must be the final one, so find returns the last index.
      EXPECT_EQ(line.find('\n'), line.size() - 1) << line.substr(0, 200);
      EXPECT_EQ(line.find_first_of("\r\x1b\x07"), std::string::npos) << line.substr(0, 200);
    }
    // Only the cleaned record is bounded. 100 allows for the header and fixed words,
    // printable_limit for the payload, and 32 for the length suffix.
    EXPECT_LE(lines->lines[1].size(), 100 + printable_limit + 32);
  }
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name in the folder keeps each test's files apart. remove_all clears leftovers from
    // an earlier run.
    folder_ = std::filesystem::temp_directory_path() /
              ("parlevo-log-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    path_ = folder_ / "Parlevo.log";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Replaces the file with exactly `bytes` bytes of filler, standing for a log of that size.
  void fill(std::size_t bytes) {
    std::ofstream(path_, std::ios::binary) << std::string(bytes, 'x');
  }
  std::string content() const {
    std::ifstream in(path_, std::ios::binary);
    // Reads the whole file as bytes. A missing file reads as an empty string.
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
  // At open, a file below 40000 bytes is kept as it is, and a file of 40000 or more is emptied.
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
  // The check is the existing size plus the line against 40000. 39990 + 10 = 40000 is allowed,
  // 39990 + 11 = 40001 is not.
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
    // c.line counts the newline, so the written line is exactly c.line bytes.
    const std::string line(c.line - 1, 'a');
    (*output)->write(line + "\n");
    EXPECT_EQ(std::filesystem::file_size(path_), c.size_after) << c.existing << " + " << c.line;
    // Size equals the line length only when the file was empty or started anew. The content must
    // then be that line alone.
    if (c.size_after == c.line) {
      EXPECT_EQ(content(), line + "\n");
    }
  }
}

// Reading straight after each write shows that the line is already in the file, not held in a
// buffer.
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
  // 39995 + 11 passes the limit, so this write rotates. Rotation makes the file at path_ anew even
  // though it was deleted.
  std::filesystem::remove(path_);
  (*output)->write("0123456789\n");
  EXPECT_EQ(content(), "0123456789\n");
}

TEST_F(LogFileTest, OpeningInAMissingFolderFailsWithADescription) {
  // The parent folder does not exist, so open fails. Its error names the path, so "missing"
  // appears in it.
  auto output = FileOutput::open(folder_ / "missing" / "Parlevo.log");
  ASSERT_FALSE(output.ok());
  EXPECT_NE(output.error().find("missing"), std::string::npos) << output.error();
}

}  // namespace
}  // namespace parlevo::logging
