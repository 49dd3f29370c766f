#include "record/record_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <quorvel/files.h>

#include "record/sqlite_api.h"

namespace {

const char kSchemaV1[] = R"(
CREATE TABLE text(id INTEGER PRIMARY KEY, value TEXT NOT NULL UNIQUE);
CREATE TABLE process_texts(id INTEGER PRIMARY KEY, name INT, user INT, command INT, unit INT,
  runtime INT, container_id INT, container INT, pod INT, namespace INT,
  UNIQUE(name, user, command, unit, runtime, container_id, container, pod, namespace));
CREATE TABLE device_texts(id INTEGER PRIMARY KEY, name INT, driver INT, uuid INT, pci INT,
  UNIQUE(name, driver, uuid, pci));
CREATE TABLE snapshot(id INTEGER PRIMARY KEY AUTOINCREMENT, time REAL NOT NULL, status INT,
  answered INT NOT NULL, ok INT NOT NULL, unreadable INT NOT NULL);
CREATE INDEX snapshot_time ON snapshot(time);
CREATE TABLE device(snapshot INT NOT NULL, idx INT NOT NULL, texts INT, total INT, used INT,
  PRIMARY KEY(snapshot, idx)) WITHOUT ROWID;
CREATE TABLE process(id INTEGER PRIMARY KEY, first INT NOT NULL, last INT, pid INT NOT NULL,
  start_time INT NOT NULL, gpu INT NOT NULL, kind INT NOT NULL, memory INT, peak INT,
  system_memory INT, texts INT);
CREATE INDEX process_first ON process(first);
)";

// Each upgrade from the version before it, in order: [0] brings 1 to 2.
const char* const kUpgrades[] = {
    // 2: the devices' activity beside their memory.
    "ALTER TABLE device ADD COLUMN utilization REAL;"
    "ALTER TABLE device ADD COLUMN temperature REAL;"
    "ALTER TABLE device ADD COLUMN power REAL;"
    "ALTER TABLE device ADD COLUMN power_limit REAL;",
};
static_assert(sizeof kUpgrades / sizeof kUpgrades[0] == kRecordSchemaVersion - 1,
              "one upgrade for each version after the first");

// What the first bytes of the file say: nothing yet (missing or empty), SQLite, or something else.
enum class Header { none, sqlite, other, unreadable };

Header read_header(const std::string& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return Header::none;
    why = std::strerror(errno);
    return Header::unreadable;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file";
    ::close(fd);
    return Header::unreadable;
  }
  char head[16] = {};
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  if (n == 0) return Header::none;
  if (n == 16 && std::memcmp(head, "SQLite format 3", 16) == 0) return Header::sqlite;
  return Header::other;
}

int64_t pragma_value(sqlite3* db, const char* text, bool& ok) {
  Statement s(db, text);
  ok = s.ok() && s.step() == SQLITE_ROW;
  const int64_t value = ok ? s.column(0) : 0;
  s.reset();
  return value;
}

}  // namespace

const char* record_schema_v1() { return kSchemaV1; }

RecordFile::~RecordFile() { close(); }

void RecordFile::close() {
  if (db_) sql().close_v2(db_);
  db_ = nullptr;
  // After the connection: closing any descriptor of the file drops SQLite's own locks on it.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

bool RecordFile::open_for_recording(const std::string& path, std::string& error) {
  return open(path, true, error);
}

bool RecordFile::open_for_replay(const std::string& path, std::string& error) {
  return open(path, false, error);
}

bool RecordFile::open(const std::string& path, bool write, std::string& error) {
  close();
  path_ = path;
  if (!sqlite_api(error)) return false;
  std::string why;
  const Header header = read_header(path, why);
  if (header == Header::unreadable) {
    error = "cannot open the recording " + path + ": " + why;
    return false;
  }
  if (header == Header::other) {
    error = path + " is not a SQLite database (not a vramtally recording); it was left as it is";
    return false;
  }
  if (header == Header::none && !write) {
    error = "the recording " + path + " does not exist or is empty";
    return false;
  }
  if (write) {
    qv_make_parent_dirs(path);  // as the other files the program writes
    // Never through a link planted at the name, and the lock before SQLite opens it.
    lock_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) {
      error = "cannot open the recording " + path + ": " + std::strerror(errno);
      return false;
    }
    if (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
      error = errno == EWOULDBLOCK
                  ? "another vramtally is recording into " + path + "; one recorder at a time"
                  : "cannot lock the recording " + path + ": " + std::strerror(errno);
      close();
      return false;
    }
  }
  const int flags = write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  if (sql().open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    error = "cannot open the recording " + path + ": " + (db_ ? sql().errmsg(db_) : "no memory");
    close();
    return false;
  }
  // A reader meets a writer's checkpoint now and then; it waits for it rather than failing.
  sql().busy_timeout(db_, 2000);
  if (!check_schema(write, error)) {
    close();
    return false;
  }
  return true;
}

bool RecordFile::check_schema(bool write, std::string& error) {
  bool ok = false;
  const int64_t application = pragma_value(db_, "PRAGMA application_id", ok);
  if (!ok) {
    error = path_ + " cannot be read as a SQLite database (" + sql_error(db_) +
            "); it was left as it is";
    return false;
  }
  const int64_t version = pragma_value(db_, "PRAGMA user_version", ok);
  const int64_t tables = pragma_value(db_, "SELECT count(*) FROM sqlite_master", ok);
  if (!ok) {
    error = path_ + " cannot be read as a SQLite database (" + sql_error(db_) +
            "); it was left as it is";
    return false;
  }
  if (application != kRecordApplicationId) {
    if (application != 0 || tables != 0) {
      error = path_ +
              " is a SQLite database of another program, not a vramtally recording; it "
              "was left as it is";
      return false;
    }
    if (!write) {
      error = "the recording " + path_ + " holds nothing yet";
      return false;
    }
    // A new recording: the first schema, then the upgrades, all in one transaction.
    std::string statements = std::string("BEGIN IMMEDIATE;") + kSchemaV1;
    for (const char* upgrade : kUpgrades) statements += upgrade;
    statements += "PRAGMA application_id=" + std::to_string(kRecordApplicationId) +
                  ";PRAGMA user_version=" + std::to_string(kRecordSchemaVersion) + ";COMMIT;";
    if (!sql_exec(db_, "PRAGMA journal_mode=WAL", error) ||
        !sql_exec(db_, statements.c_str(), error)) {
      std::string ignored;
      sql_exec(db_, "ROLLBACK", ignored);
      error = "cannot make the recording " + path_ + ": " + error;
      return false;
    }
    version_ = kRecordSchemaVersion;
  } else if (version > kRecordSchemaVersion || version < 1) {
    error = path_ + " was recorded by a newer vramtally (schema version " +
            std::to_string(version) + "; this one reads versions 1 to " +
            std::to_string(kRecordSchemaVersion) + "); it was left as it is";
    return false;
  } else {
    version_ = int(version);
  }
  if (!write) return true;
  if (version_ < kRecordSchemaVersion) {
    std::string statements = "BEGIN IMMEDIATE;";
    for (int v = version_; v < kRecordSchemaVersion; ++v) statements += kUpgrades[v - 1];
    statements += "PRAGMA user_version=" + std::to_string(kRecordSchemaVersion) + ";COMMIT;";
    if (!sql_exec(db_, statements.c_str(), error)) {
      std::string ignored;
      sql_exec(db_, "ROLLBACK", ignored);
      error = "cannot upgrade the recording " + path_ + " from schema version " +
              std::to_string(version_) + ": " + error;
      return false;
    }
    version_ = kRecordSchemaVersion;
  }
  // A process killed mid-write loses nothing committed (the WAL survives it); only the machine
  // losing power could cost the last commits, which recording every snapshot need not guard.
  return sql_exec(db_,
                  "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                  "PRAGMA journal_size_limit=4194304",
                  error);
}
