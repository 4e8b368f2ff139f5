/*
 * Stores transcript chunks in one SQLite table and reads them back per interview. The connection
 * is opened with WAL journaling and full sync, and the schema is created if absent. Two statements
 * are prepared once in the constructor and reused by add and chunks_of. db_ is declared before
 * them, so it exists before they are prepared.
 */
#include "transcript_store.hpp"

namespace parlevo::dev {
namespace {

sqlite::Database open_with_schema(const std::filesystem::path& path) {
  sqlite::Database db(path);
  db.execute("PRAGMA journal_mode = WAL");
  db.execute("PRAGMA synchronous = FULL");
  db.execute(
      "CREATE TABLE IF NOT EXISTS transcript_chunk ("
      " id INTEGER PRIMARY KEY,"
      " interview_id INTEGER NOT NULL,"
      " received_at TEXT NOT NULL,"
      " chunk_json TEXT NOT NULL)");
  // The index on (interview_id, id) serves the per-interview select and its ORDER BY without a
  // separate sort.
  db.execute(
      "CREATE INDEX IF NOT EXISTS transcript_chunk_by_interview"
      " ON transcript_chunk (interview_id, id)");
  return db;
}

}  // namespace

TranscriptStore::TranscriptStore(const std::filesystem::path& path)
    : db_(open_with_schema(path)),
      insert_(db_,
              "INSERT INTO transcript_chunk (interview_id, received_at, chunk_json)"
              " VALUES (?1, ?2, ?3)"),
      select_by_interview_(db_,
                           "SELECT id, interview_id, received_at, chunk_json FROM transcript_chunk"
                           " WHERE interview_id = ?1 ORDER BY id") {}

StoredChunk TranscriptStore::add(std::int64_t interview_id, UtcMilliseconds received_at,
                                 const std::string& chunk_json) {
  StoredChunk stored{0, interview_id, format_rfc3339(received_at), chunk_json};
  // Resetting before binding recovers a statement that an earlier throwing step left mid-run.
  insert_.reset();
  insert_.bind(1, interview_id).bind(2, stored.received_at).bind(3, stored.chunk_json);
  insert_.step();
  // The rowid is read from the connection, so it belongs to this insert only if nothing else ran
  // on the connection in between.
  stored.id = db_.last_insert_rowid();
  insert_.reset();
  return stored;
}

std::vector<StoredChunk> TranscriptStore::chunks_of(std::int64_t interview_id) {
  std::vector<StoredChunk> chunks;
  select_by_interview_.reset();
  select_by_interview_.bind(1, interview_id);
  while (select_by_interview_.step()) {
    chunks.push_back({select_by_interview_.column_int64(0), select_by_interview_.column_int64(1),
                      select_by_interview_.column_text(2), select_by_interview_.column_text(3)});
  }
  // Resetting after the loop ends the read, so the statement no longer holds it open.
  select_by_interview_.reset();
  return chunks;
}

}  // namespace parlevo::dev
