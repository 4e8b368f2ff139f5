#pragma once
// The files that the page may have the shell read for it (image|from_path): those inside the
// application's own folders, and those that the user handed to the page by dropping them onto
// the window while it showed. Anything else on the disk is none of the page's business: a page
// that runs hostile script must not read the user's photos or scanned papers, nor learn
// whether a path exists. Paths are judged after `..` and symbolic links are resolved, and the
// file that was actually opened is judged again, so that a link swapped in between does not
// lead outside.
//
// Thread-safe: files are handed over on the main thread and read on a worker.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/expected.hpp"
#include "lib/operations/call_arguments.hpp"
#include "lib/operations/standard_folders.hpp"

namespace parlevo {

class ReadableFiles {
 public:
  // The one text for every path outside: it says nothing of the file, not even whether it is.
  static constexpr std::string_view refusal =
      "the page may read files only from the application's own folders and files dropped onto "
      "the window";
  // The standard folders (by their page names) whose content the page may read.
  static constexpr std::string_view own_folder_names[] = {"appData", "appConfig", "appCache",
                                                          "appLog"};

  // The application's own folders are found through `folders` (which must outlive this).
  explicit ReadableFiles(const StandardFolders& folders);

  // The user dropped these files onto the window: the page showing may read them.
  void hand_over(const std::vector<std::string>& paths);
  // A new document: what was handed to the old page is not the new page's.
  void forget_handed_files();

  // The content of the file at `path`, at most `limit` bytes, when the page may read it. A
  // path inside the own folders that is no readable file of at most `limit` bytes fails with
  // a text that says why; every other path with `refusal`.
  Expected<Bytes> read(const std::string& path, std::uintmax_t limit) const;

 private:
  // Whether the resolved path `real` is one that the page may read.
  bool allows(const std::filesystem::path& real) const;
  std::vector<std::filesystem::path> own_folders() const;

  const StandardFolders& folders_;
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> handed_;  // resolved paths
};

}  // namespace parlevo
