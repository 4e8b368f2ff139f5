// The page's image files are read and decoded on the shell's worker, so the main loop, which
// draws the window and answers the page, keeps running while a large one decodes.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/app_handle.hpp"
#include "lib/operations/image_module.hpp"
#include "lib/operations/readable_files.hpp"
#include "lib/operations/shell_operations.hpp"
#include "lib/platform/linux/background_worker.hpp"
#include "lib/platform/linux/pixbuf_decoder.hpp"

namespace parlevo::platform::gtk {
namespace {

namespace fs = std::filesystem;

class EventsNowhere final : public EventSink {
 public:
  void deliver(std::string_view, std::string) override {}
};

class FoldersIn final : public StandardFolders {
 public:
  explicit FoldersIn(fs::path root) : root_(std::move(root)) {}
  Expected<std::string> folder(std::string_view name) const override {
    return (root_ / name).string();
  }
  std::vector<std::string> names() const override { return {}; }

 private:
  fs::path root_;
};

// A PNG of noise, stored without compression: about `bytes` long, and slow to decode.
void write_noise_png(const fs::path& path, int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  std::uint32_t state = 12345;
  for (auto& byte : pixels) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  const std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> pixbuf(
      gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4,
                               nullptr, nullptr),
      g_object_unref);
  GError* error = nullptr;
  ASSERT_TRUE(
      gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &error, "compression", "0", nullptr))
      << (error ? error->message : "");
}

TEST(ImageFromPathOffTheMainThread, TheMainLoopKeepsRunningWhileALargeImageDecodes) {
  const fs::path root = fs::temp_directory_path() / fmt::format("parlevo-worker-{}", ::getpid());
  fs::remove_all(root);
  fs::create_directories(root / "appData");
  const fs::path picture = root / "appData" / "large.png";
  constexpr int width = 2800;
  constexpr int height = 2810;
  write_noise_png(picture, width, height);
  ASSERT_GE(fs::file_size(picture), 30u * 1024 * 1024);
  ASSERT_LE(fs::file_size(picture), ImageModule::max_file_size);

  const desktop::PixbufDecoder decoder;
  const FoldersIn folders(root);
  ReadableFiles readable(folders);
  ShellOperations operations{AppHandle(std::make_shared<EventsNowhere>())};
  operations.install(std::make_shared<ImageModule>(decoder, readable));
  {
    BackgroundWorker worker;
    operations.set_background(
        [&worker](auto work, auto done) { worker.run(std::move(work), std::move(done)); });

    // A timer on the main loop, as the window's drawing and the page's other calls are.
    int ticks = 0;
    const guint timer = g_timeout_add(
        5,
        [](gpointer counter) -> gboolean {
          ++*static_cast<int*>(counter);
          return G_SOURCE_CONTINUE;
        },
        &ticks);

    std::optional<CommandReply> reply;
    int ticks_at_reply = 0;
    operations.call("image|from_path", nlohmann::json{{"path", picture.string()}},
                    [&](CommandReply answer) {
                      reply = std::move(answer);
                      ticks_at_reply = ticks;
                    });
    EXPECT_FALSE(reply) << "the file was read on the main thread";
    const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    while (!reply && g_get_monotonic_time() < deadline)
      g_main_context_iteration(nullptr, TRUE);
    g_source_remove(timer);
    operations.set_background({});

    ASSERT_TRUE(reply) << "no answer";
    ASSERT_TRUE(reply->ok) << reply->value;
    EXPECT_GE(ticks_at_reply, 3) << "the main loop stood still while the image decoded";
    EXPECT_EQ(operations.call("image|size", nlohmann::json{{"rid", reply->value}}).value,
              nlohmann::json({{"height", height}, {"width", width}}));
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace parlevo::platform::gtk
