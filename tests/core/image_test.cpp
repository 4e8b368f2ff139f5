/*
 * Tests Image's size rules, the GdkPixbuf-backed decoder, and the image operations that turn
 * pixels, encoded bytes or files into resources. Inputs are made by encoding a small RGBA picture
 * with GdkPixbuf, or by building PNG files by hand with correct chunk checksums, so that each
 * refusal comes from the fault the test meant to put in. The module tests call operations through
 * ShellOperations and read the results back by resource id. The path tests build a temporary
 * folder tree and check which files image|from_path may open, and that an answer finished after
 * new_document is dropped.
 */
#include <unistd.h>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "lib/operations/image.hpp"
#include "lib/operations/image_module.hpp"
#include "lib/operations/readable_files.hpp"
#include "lib/operations/shell_operations.hpp"
#include "lib/platform/linux/pixbuf_decoder.hpp"
#include "support/recorders.hpp"

namespace parlevo {
namespace {

using nlohmann::json;

// A small picture with every kind of pixel: opaque, see-through and half see-through.
constexpr std::uint32_t picture_width = 3;
constexpr std::uint32_t picture_height = 2;
// Three by two pixels at four bytes each: 24 bytes.
const Bytes picture_rgba = {255, 0,  0,  255, 0,  255, 0,  128, 0,   0,   255, 0,
                            10,  20, 30, 255, 40, 50,  60, 255, 255, 255, 255, 255};

// A user without any standard folder.
class NoFolders final : public StandardFolders {
 public:
  // Every folder lookup fails, so no standard folder can be found.
  Expected<std::string> folder(std::string_view name) const override {
    return fail(fmt::format("no {} folder", name));
  }
  std::vector<std::string> names() const override { return {}; }
};

// The picture in a file format, written by GdkPixbuf itself (the test's encoder).
Bytes encoded(const char* format, const Bytes& rgba, int width, int height) {
  // gdk_pixbuf_new_from_data uses the caller's bytes with no destroy callback, so `rgba` must
  // outlive the pixbuf; rows are packed at width × 4 bytes, and the unique_ptr drops the reference
  // on return.
  const auto pixbuf = std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)>(
      gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4,
                               nullptr, nullptr),
      g_object_unref);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  // JPEG is saved at quality 100 to keep its lossy change small; the other formats take no
  // options.
  const bool saved =
      std::string_view(format) == "jpeg"
          ? gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, format, &error, "quality",
                                      "100", nullptr)
          : gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, format, &error, nullptr);
  // A failed save fails the test, and the GError's message says why.
  EXPECT_TRUE(saved) << (error ? error->message : "");
  if (error)
    g_error_free(error);
  // The buffer is copied out, then released with g_free.
  Bytes data(buffer, buffer + size);
  g_free(buffer);
  return data;
}

// The CRC-32 that PNG chunks carry, computed one bit at a time: start from all ones, fold in each
// byte, then invert.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xffffffff;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc >> 1) ^ (0xedb88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

// A PNG whose header claims another size, with a correct checksum: the loader believes it.
Bytes png_claiming(std::uint32_t width, std::uint32_t height) {
  Bytes png = encoded("png", picture_rgba, picture_width, picture_height);
  // Writes a 32-bit value big-endian, the way PNG stores numbers.
  const auto put = [&png](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
      png[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  };
  put(16, width);  // IHDR's data begins after the signature, length and type
  put(20, height);
  // IHDR's checksum covers its 4-byte type and 13 bytes of data, 17 bytes from offset 12, and sits
  // right after the data at 16 + 13 = 29.
  put(29, crc32(png.data() + 12, 17));
  return png;
}

TEST(Image, PixelsMustMatchTheSize) {
  // 24 bytes fit 3 × 2 × 4 exactly and 4 fit 1 × 1; one byte too few or too many is refused, as is
  // a zero side, a side past 16384, or a count above 67108864 pixels.
  const struct {
    std::size_t bytes;
    std::uint32_t width;
    std::uint32_t height;
    std::string error;  // empty: made
  } cases[] = {
      {24, 3, 2, ""},
      {4, 1, 1, ""},
      {23, 3, 2,
       "23 bytes of RGBA pixels do not make an image of 3 × 2 pixels, which needs 24 "
       "bytes"},
      {25, 3, 2,
       "25 bytes of RGBA pixels do not make an image of 3 × 2 pixels, which needs 24 "
       "bytes"},
      {0, 0, 0, "an image of 0 × 0 pixels has no pixels"},
      {0, 5, 0, "an image of 5 × 0 pixels has no pixels"},
      {4, 65536, 65536,
       "an image of 65536 × 65536 pixels is too large (at most 16384 pixels a side and 67108864 "
       "pixels in all)"},
      {4, 4294967295, 1,
       "an image of 4294967295 × 1 pixels is too large (at most 16384 pixels a side and 67108864 "
       "pixels in all)"},
  };
  for (const auto& c : cases) {
    // Bytes(c.bytes, 7) is c.bytes copies of the value 7, so only the length matters.
    const auto image = Image::from_rgba(Bytes(c.bytes, 7), c.width, c.height);
    EXPECT_EQ(image ? "" : image.error(), c.error) << c.width << " × " << c.height;
    if (image) {
      // A made image keeps exactly the bytes it was given.
      EXPECT_EQ(image->rgba(), Bytes(c.bytes, 7));
      EXPECT_EQ(image->width(), c.width);
    }
  }
}

TEST(ImageDecoding, PngJpegAndIcoDecodeAndAnythingElseIsRefused) {
  const platform::desktop::PixbufDecoder decoder;
  // Exact formats give the picture back to the byte.
  for (const char* format : {"png", "ico"}) {
    const auto image = decoder.decode(encoded(format, picture_rgba, picture_width, picture_height));
    ASSERT_TRUE(image) << format << ": " << image.error();
    EXPECT_EQ(image->width(), picture_width) << format;
    EXPECT_EQ(image->height(), picture_height) << format;
    EXPECT_EQ(image->rgba(), picture_rgba) << format;
  }
  // JPEG keeps no transparency and only about the colours.
  const Bytes grey(16 * 8 * 4, 128);
  const auto jpeg = decoder.decode(encoded("jpeg", grey, 16, 8));
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(jpeg->width(), 16u);
  EXPECT_EQ(jpeg->height(), 8u);
  for (std::size_t i = 0; i < jpeg->rgba().size(); ++i)
    EXPECT_NEAR(jpeg->rgba()[i], i % 4 == 3 ? 255 : 128, 3) << i;

  const Bytes png = encoded("png", picture_rgba, picture_width, picture_height);
  // The first half of the encoded PNG.
  const Bytes truncated(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
  Bytes corrupt = png;
  // Flipping bits from byte 40 on spoils data after the header chunk, whose checksum ends at byte
  // 33, so the file is still taken for a PNG but fails to decode.
  for (std::size_t i = 40; i < corrupt.size(); ++i)
    corrupt[i] ^= 0x5a;
  const Bytes jpeg_start = {0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F', 'I', 'F'};
  const Bytes ico_header_only = {0, 0, 1, 0, 1, 0};
  const std::string gif = "GIF89a\x01\x00\x01\x00";
  const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg'/>";

  // Only the start of each message is compared, because the rest comes from the loader; a PNG
  // whose header claims too many pixels gets the size message rather than a decode error.
  const struct {
    const char* what;
    Bytes data;
    std::string error_start;
  } refused[] = {
      {"nothing", {}, "the data is empty"},
      {"a GIF", Bytes(gif.begin(), gif.end()), "the data is not a PNG, JPEG or ICO image"},
      {"an SVG", Bytes(svg.begin(), svg.end()), "the data is not a PNG, JPEG or ICO image"},
      {"a truncated PNG", truncated, "the png image cannot be decoded: "},
      {"a corrupt PNG", corrupt, "the png image cannot be decoded: "},
      {"the signature alone", Bytes(png.begin(), png.begin() + 8),
       "the png image cannot be decoded: "},
      {"a JPEG header alone", jpeg_start, "the jpeg image cannot be decoded: "},
      {"an ICO header alone", ico_header_only, "the ico image cannot be decoded: "},
      {"a PNG that claims a huge size", png_claiming(100000, 100000),
       "an image of 100000 × 100000 pixels is too large"},
      {"a PNG that claims 16384 × 16385", png_claiming(16384, 16385),
       "an image of 16384 × 16385 pixels is too large"},
  };
  for (const auto& c : refused) {
    const auto image = decoder.decode(c.data);
    ASSERT_FALSE(image) << c.what;
    EXPECT_TRUE(image.error().starts_with(c.error_start)) << c.what << ": " << image.error();
  }
}

// A PNG of `width` × `height` opaque grey pixels whose compressed data (a stored deflate block,
// correctly ended) holds only its first `rows`; every chunk and checksum is right.
Bytes png_with_rows(std::uint32_t width, std::uint32_t height, std::uint32_t rows) {
  // The PNG signature; each chunk after it is its length, its type, its data and a CRC over type
  // and data.
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const auto put_32 = [](Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
      out.push_back(static_cast<std::uint8_t>(value >> (24 - 8 * i)));
  };
  const auto chunk = [&](const char* type, const Bytes& data) {
    put_32(png, static_cast<std::uint32_t>(data.size()));
    Bytes typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    png.insert(png.end(), typed.begin(), typed.end());
    put_32(png, crc32(typed.data(), typed.size()));
  };
  Bytes header;
  put_32(header, width);
  put_32(header, height);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, no interlacing
  chunk("IHDR", header);

  Bytes scanlines;
  // Each row is a filter byte followed by width × 4 bytes: for png_with_rows(5, 4, 1) that is 1 +
  // 20 = 21 bytes, while the header asks for 4 rows.
  for (std::uint32_t row = 0; row < rows; ++row) {
    scanlines.push_back(0);  // no filter
    for (std::uint32_t x = 0; x < width; ++x)
      scanlines.insert(scanlines.end(), {128, 128, 128, 255});
  }
  // A stored block's length has 16 bits, so rows × (1 + 4 × width) must stay at or below 65535.
  const auto length = static_cast<std::uint16_t>(scanlines.size());
  // After three header bytes come the block's length and its one's complement, low byte first.
  Bytes stream = {0x78,
                  0x01,
                  0x01,
                  static_cast<std::uint8_t>(length),
                  static_cast<std::uint8_t>(length >> 8),
                  static_cast<std::uint8_t>(~length),
                  static_cast<std::uint8_t>(~length >> 8)};
  stream.insert(stream.end(), scanlines.begin(), scanlines.end());
  // Adler-32 over the uncompressed rows, which the zlib stream ends with, written big-endian.
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (const auto byte : scanlines) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  put_32(stream, b << 16 | a);
  chunk("IDAT", stream);
  chunk("IEND", {});
  return png;
}

TEST(ImageDecoding, AFileCutShortOrWithoutAllItsRowsIsRefused) {
  const platform::desktop::PixbufDecoder decoder;
  const Bytes grey(16 * 8 * 4, 128);
  const struct {
    const char* format;
    Bytes file;
  } files[] = {
      {"png", encoded("png", picture_rgba, picture_width, picture_height)},
      {"ico", encoded("ico", picture_rgba, picture_width, picture_height)},
      {"jpeg", encoded("jpeg", grey, 16, 8)},
  };
  for (const auto& [format, file] : files) {
    // Each well-formed file decodes, and is then tried with trailing zeros and at every shorter
    // length.
    ASSERT_TRUE(decoder.decode(file)) << format;
    // Bytes after the end that the file's structure names are not part of the image.
    Bytes padded = file;
    padded.insert(padded.end(), 64, 0);
    EXPECT_TRUE(decoder.decode(padded)) << format << " with bytes after its end";

    // Every cut after the longest signature (PNG's eight bytes).
    const std::string refusal = fmt::format("the {} image cannot be decoded: ", format);
    // Every length from 8 up to one byte short of the whole file must be refused with the format's
    // decode message, so a missing end is caught as well as a missing middle.
    for (std::size_t length = 8; length < file.size(); ++length) {
      const auto image = decoder.decode(std::span(file).first(length));
      ASSERT_FALSE(image) << format << " cut to " << length << " of " << file.size() << " bytes";
      EXPECT_TRUE(image.error().starts_with(refusal)) << length << ": " << image.error();
    }
  }

  // With all 4 rows the file decodes; with 1 of 4 it is refused, even though its compressed stream
  // ends correctly.
  ASSERT_TRUE(decoder.decode(png_with_rows(5, 4, 4)));
  const auto short_data = decoder.decode(png_with_rows(5, 4, 1));
  ASSERT_FALSE(short_data);
  EXPECT_EQ(short_data.error(),
            "the png image cannot be decoded: its pixel data covers only 1 of "
            "its 4 rows");
}

TEST(ImageModule, MakesImagesAndReadsThemBack) {
  const platform::desktop::PixbufDecoder decoder;
  const NoFolders folders;
  ReadableFiles readable(folders);
  ShellOperations operations{AppHandle(std::make_shared<testing::RecordingEventSink>())};
  operations.install(std::make_shared<ImageModule>(decoder, readable));
  // Gives the resource id of a successful reply, or 0 after the failure has been recorded.
  const auto id_of = [](const CommandReply& reply) {
    EXPECT_TRUE(reply.ok) << reply.value;
    return reply.ok ? reply.value.get<ResourceId>() : 0;
  };

  // The same picture is made three ways: from RGBA pixels, from encoded bytes as the whole
  // payload, and from an array under `bytes`.
  const auto made = id_of(operations.call(
      "image|new", json{{"rgba", picture_rgba}, {"width", picture_width}, {"height", 2}}));
  const auto from_raw = id_of(operations.call(
      "image|from_bytes", encoded("png", picture_rgba, picture_width, picture_height)));
  const auto from_array = id_of(operations.call(
      "image|from_bytes", json{{"bytes", encoded("ico", picture_rgba, picture_width, 2)}}));
  // Each resource reports 3 × 2 and gives back the exact pixels through the reply's bytes, not its
  // JSON value.
  for (const auto id : {made, from_raw, from_array}) {
    EXPECT_EQ(operations.call("image|size", json{{"rid", id}}).value,
              json({{"height", 2}, {"width", 3}}));
    EXPECT_EQ(operations.call("image|rgba", json{{"rid", id}}).bytes, picture_rgba);
  }

  // Errors from the operation itself are prefixed with its name, and errors in an argument name
  // the argument and command; width must fit u32, each pixel byte u8 and rid must be an integer,
  // while a string given for `bytes` is refused.
  const struct {
    const char* name;
    CallArguments arguments;
    std::string error;
  } refused[] = {
      {"image|new", json{{"rgba", Bytes(23)}, {"width", 3}, {"height", 2}},
       "image|new: 23 bytes of RGBA pixels do not make an image of 3 × 2 pixels, which needs 24 "
       "bytes"},
      {"image|new", json{{"rgba", Bytes(4)}, {"width", -1}, {"height", 1}},
       "invalid args `width` for command `image|new`: invalid value: integer `-1`, expected u32"},
      {"image|new", json{{"rgba", json::array({1, 2, 300, 4})}, {"width", 1}, {"height", 1}},
       "invalid args `rgba` for command `image|new`: invalid value: integer `300`, expected u8"},
      {"image|new", json{{"width", 1}, {"height", 1}},
       "invalid args `rgba` for command `image|new`: command image|new missing required key rgba"},
      {"image|from_bytes", Bytes{1, 2, 3},
       "image|from_bytes: the data is not a PNG, JPEG or ICO image"},
      {"image|from_bytes", json{{"bytes", "iVBORw0KGgo="}},
       "invalid args `bytes` for command `image|from_bytes`: invalid type: string "
       "\"iVBORw0KGgo=\", expected a sequence of bytes"},
      {"image|rgba", json{{"rid", 999999}},
       "image|rgba: no resource with id 999999: it was never made, or it was closed"},
      {"image|size", json{{"rid", 1.5}},
       "invalid args `rid` for command `image|size`: invalid type: floating point `1.5`, expected "
       "u64"},
  };
  for (const auto& c : refused) {
    const auto reply = operations.call(c.name, c.arguments);
    EXPECT_FALSE(reply.ok) << c.name;
    EXPECT_EQ(reply.value, json(c.error)) << c.name;
  }
}

// The application's folders in a folder of the test's own, beside files that are not the
// application's.
class ImageFromPath : public ::testing::Test {
 protected:
  class TestFolders final : public StandardFolders {
   public:
    explicit TestFolders(std::filesystem::path root) : root_(std::move(root)) {}
    Expected<std::string> folder(std::string_view name) const override {
      return (root_ / name).string();
    }
    std::vector<std::string> names() const override { return {}; }

   private:
    std::filesystem::path root_;
  };

  void SetUp() override {
    namespace fs = std::filesystem;
    // Clears anything an earlier run of the same test left, before building the tree.
    fs::remove_all(root_);
    // One folder under home for each name the reader counts as the application's, beside an
    // unrelated outside folder.
    for (const auto name : ReadableFiles::own_folder_names)
      fs::create_directories(root_ / "home" / name);
    fs::create_directories(root_ / "outside" / "folder");
    operations_.install(std::make_shared<ImageModule>(decoder_, readable_));
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string write_picture(const std::filesystem::path& relative) {
    const auto path = root_ / relative;
    const Bytes png = encoded("png", picture_rgba, picture_width, picture_height);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    return path.string();
  }
  std::string path(const std::filesystem::path& relative) const {
    return (root_ / relative).string();
  }
  CommandReply from_path(const std::string& path) {
    return operations_.call("image|from_path", json{{"path", path}});
  }

  // The process id and test name keep this folder apart from other tests and runs.
  const std::filesystem::path root_ =
      std::filesystem::temp_directory_path() /
      fmt::format("parlevo-image-scope-{}-{}", ::getpid(),
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  const platform::desktop::PixbufDecoder decoder_;
  // Declared after root_, so it is built with root_ already set.
  TestFolders folders_{root_ / "home"};
  ReadableFiles readable_{folders_};
  ShellOperations operations_{AppHandle(std::make_shared<testing::RecordingEventSink>())};
};

TEST_F(ImageFromPath, ReadsOnlyTheApplicationsFoldersAndFilesDroppedOnThisPage) {
  namespace fs = std::filesystem;
  for (const auto name : ReadableFiles::own_folder_names)
    write_picture(fs::path("home") / name / "picture.png");
  const auto outside_picture = write_picture("outside/picture.png");
  const auto dropped = write_picture("outside/dropped.png");
  const auto dropped_earlier = write_picture("outside/dropped-earlier.png");
  // A file link and a folder link inside the application's folders that lead outside them.
  fs::create_symlink(outside_picture, path("home/appData/link.png"));
  fs::create_directory_symlink(path("outside"), path("home/appCache/linked-folder"));
  std::ofstream(path("outside/notes.txt")) << "not a picture";

  // dropped_earlier is handed to the first page, which new_document then ends; only `dropped`
  // belongs to the current page.
  readable_.hand_over({dropped_earlier});
  operations_.new_document();  // the page that got it has gone
  readable_.hand_over({dropped});

  const std::string refusal = fmt::format("image|from_path: {}", ReadableFiles::refusal);
  // Paths are resolved before the check, so detours that stay inside or land on a dropped file are
  // read, while `..`, links and devices that lead out are refused with one text; inside, a read
  // error is reported as such, but outside even a missing file gets only the refusal.
  const struct {
    const char* what;
    std::string path;
    std::string error;  // empty: the picture is read
  } cases[] = {
      {"in appData", path("home/appData/picture.png"), ""},
      {"in appConfig", path("home/appConfig/picture.png"), ""},
      {"in appCache", path("home/appCache/picture.png"), ""},
      {"in appLog", path("home/appLog/picture.png"), ""},
      {"in a folder of appData by a detour", path("home/appLog/../appData/./picture.png"), ""},
      {"dropped on this page", dropped, ""},
      {"dropped, named by a detour", path("outside/folder/../dropped.png"), ""},
      {"a missing file inside", path("home/appData/none.png"),
       fmt::format("image|from_path: cannot read {}: No such file or directory",
                   path("home/appData/none.png"))},
      {"a folder inside", path("home/appData"),
       fmt::format("image|from_path: {} is not a file", path("home/appData"))},
      {"outside", outside_picture, refusal},
      {"`..` out of appData", path("home/appData/../../outside/picture.png"), refusal},
      {"a link out of appData", path("home/appData/link.png"), refusal},
      {"through a linked folder", path("home/appCache/linked-folder/picture.png"), refusal},
      {"dropped on an earlier page", dropped_earlier, refusal},
      {"a folder outside", path("outside/folder"), refusal},
      {"a missing file outside", path("outside/none.png"), refusal},
      {"a missing folder outside", path("nowhere/none.png"), refusal},
      {"not an image, outside", path("outside/notes.txt"), refusal},
      {"a device", "/dev/zero", refusal},
      {"the root", "/", refusal},
      {"a relative path", "home/appData/picture.png", refusal},
      {"empty", "", refusal},
  };
  for (const auto& c : cases) {
    const auto reply = from_path(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(reply.ok) << c.what << ": " << reply.value;
      // The reply's value is the new resource id.
      EXPECT_EQ(operations_.call("image|rgba", json{{"rid", reply.value}}).bytes, picture_rgba)
          << c.what;
    } else {
      EXPECT_FALSE(reply.ok) << c.what;
      EXPECT_EQ(reply.value, json(c.error)) << c.what;
    }
  }
}

TEST_F(ImageFromPath, AnAnswerForAPageThatWentAwayIsNotKept) {
  const auto picture = write_picture("home/appData/picture.png");
  // Work handed to a background runner is held back until the test lets it run.
  std::vector<std::pair<std::function<void()>, std::function<void()>>> held;
  // The runner only stores each piece of work with its completion, and the test decides when they
  // run.
  operations_.set_background([&held](auto work, auto done) { held.emplace_back(work, done); });
  std::vector<CommandReply> replies;
  const auto record = [&replies](CommandReply reply) { replies.push_back(std::move(reply)); };

  operations_.call("image|from_path", json{{"path", picture}}, record);
  operations_.call("image|from_path", json{{"path", picture}}, record);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_TRUE(replies.empty()) << "answered before the work was done";

  // The first request finishes on the page it came from.
  held[0].first();
  held[0].second();
  // A new page starts before the second request finishes, so its answer has to be an error.
  operations_.new_document();
  held[1].first();
  held[1].second();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(replies[0].ok) << replies[0].value;
  EXPECT_EQ(replies[1].value,
            json("image|from_path: the page went away before the answer was ready"));
  // No resource is left: the second image was not kept, and the first did not outlive
  // new_document.
  EXPECT_EQ(operations_.resources().size(), 0u);
}

}  // namespace
}  // namespace parlevo
