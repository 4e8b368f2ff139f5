#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "rfc3339.hpp"
#include "sqlite.hpp"

namespace parlevo::dev {

struct StoredChunk {
  std::int64_t id = 0;
  std::int64_t interview_id = 0;
  std::string received_at;  // RFC 3339, UTC
  std::string chunk_json;   // as the client sent it
};

// The transcripts of every interview, in one SQLite file. Each add() is its own committed,
// fully synced transaction: once it returns, the chunk survives a crash or power loss.
class TranscriptStore {
 public:
  explicit TranscriptStore(const std::filesystem::path& path);

  StoredChunk add(std::int64_t interview_id, UtcMilliseconds received_at,
                  const std::string& chunk_json);
  // In the order they were received.
  std::vector<StoredChunk> chunks_of(std::int64_t interview_id);

 private:
  sqlite::Database db_;
  sqlite::Statement insert_;
  sqlite::Statement select_by_interview_;
};

}  // namespace parlevo::dev
