// The recording's file: a SQLite database in WAL mode whose schema carries its version. Opening
// one checks what it is before anything is written: a file that is not SQLite, or is another
// program's database, or was written by a newer vramtally, is refused and left as it was; an
// older schema is upgraded in one transaction (by a recorder: a replay only reads).
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;

// The schema this program writes; it reads every version up to it.
inline constexpr int kRecordSchemaVersion = 2;
// "vtrc" in the header's application id: what tells a recording from another SQLite database.
inline constexpr int32_t kRecordApplicationId = 0x76747263;
// A row's stretch of unchanged snapshots covers at most this many, so the rows of a moment are
// found among those that started no longer ago (the index on `first` finds them). Part of the
// file's format: a reader looks no further back than the writer cut.
inline constexpr int64_t kSpanLimit = 256;

// One open recording; closed with its owner.
class RecordFile {
 public:
  RecordFile() = default;
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // For a recorder: made when missing (or empty), upgraded when older, and locked so that a
  // second recorder refuses. For a replay: read only, beside a recorder that may be writing.
  // False with a sentence; the file is then as it was.
  bool open_for_recording(const std::string& path, std::string& error);
  bool open_for_replay(const std::string& path, std::string& error);
  void close();

  sqlite3* db() const { return db_; }
  int version() const { return version_; }
  const std::string& path() const { return path_; }

 private:
  bool open(const std::string& path, bool write, std::string& error);
  bool check_schema(bool write, std::string& error);

  sqlite3* db_ = nullptr;
  int lock_fd_ = -1;  // the recorder's lock on the file
  int version_ = 0;
  std::string path_;
};

// The statements of schema version 1, the first this program wrote, and of each upgrade after
// it: what a file of an older version is brought forward with.
const char* record_schema_v1();
