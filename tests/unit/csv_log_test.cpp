// The CSV log: its header check, its rows and its single "shutdown".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <regex>

#include <quorvel/csv_log.h>

#include "temp_dir.h"

namespace {

const std::string kHeader = "timestamp,app,event,process_count,procs_running";
const std::vector<std::string> kFields = {"process_count", "procs_running"};

// Everything after the timestamp of each data line, which is checked for its format on the way.
std::vector<std::string> rows_without_time(const std::string& text) {
  static const std::regex stamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ,");
  std::vector<std::string> rows;
  for (const std::string& line : split_lines(text)) {
    if (line == kHeader) continue;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, stamp)) << line;
    rows.push_back(m.suffix());
  }
  return rows;
}

class CsvLog : public testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_.file("log.csv");
  std::string error_;
};

TEST_F(CsvLog, NewFileInMissingDirectoriesGetsTheHeaderThenRows) {
  std::string path = dir_.file("x/y/log.csv");
  QvCsvLogger log;
  ASSERT_TRUE(log.open(path, "vramtally", kFields, error_)) << error_;
  EXPECT_EQ(log.header(), kHeader);
  EXPECT_EQ(read_file(path), kHeader + "\n");  // flushed at once
  log.log({"12", "3"}, "sample");
  log.close();
  std::string text = read_file(path);
  EXPECT_EQ(text.substr(0, kHeader.size() + 1), kHeader + "\n");
  EXPECT_EQ(rows_without_time(text),
            (std::vector<std::string>{"vramtally,sample,12,3", "vramtally,shutdown,,"}));
}

TEST_F(CsvLog, AppendsToAFileWithTheSameHeaderOrAnEmptyOne) {
  struct {
    std::string name, before, header_written;
  } cases[] = {
      {"LF", kHeader + "\nold,row\n", ""},
      {"CR LF", kHeader + "\r\nold,row\r\n", ""},
      {"header only", kHeader + "\n", ""},
      {"empty", "", kHeader + "\n"},
      // A file cut short mid-line (a crash, a full disk) gets that line ended first, so no row
      // is glued onto the header or onto the broken row.
      {"header without line end", kHeader, "\n"},
      {"row cut short", kHeader + "\n2024-05-01T12:00:00Z,vram", "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file(path_, c.before));
    {
      QvCsvLogger log;
      ASSERT_TRUE(log.open(path_, "vramtally", kFields, error_)) << error_;
      log.log({"1", "2"}, "sample");
    }  // the destructor closes
    std::string text = read_file(path_);
    std::string kept = c.before + c.header_written;
    ASSERT_EQ(text.substr(0, kept.size()), kept);
    std::string reopen_error;
    QvCsvLogger again;
    EXPECT_TRUE(again.open(path_, "vramtally", kFields, reopen_error)) << reopen_error;
    again.close();
    EXPECT_EQ(rows_without_time(text.substr(kept.size())),
              (std::vector<std::string>{"vramtally,sample,1,2", "vramtally,shutdown,,"}));
  }
}

TEST_F(CsvLog, RefusesAFileWithAnotherHeaderAndLeavesItAlone) {
  const std::string before =
      "timestamp,app,event,cpu_load\r\n2024-01-01T00:00:00Z,other,sample,7\n";
  ASSERT_TRUE(write_file(path_, before));
  QvCsvLogger log;
  EXPECT_FALSE(log.open(path_, "vramtally", kFields, error_));
  EXPECT_EQ(error_, "logging file " + path_ +
                        " exists with different header 'timestamp,app,event,cpu_load', expected '" +
                        kHeader + "'; refusing to append/truncate");
  log.log({"1", "2"}, "sample");
  log.close();
  EXPECT_EQ(read_file(path_), before);
}

TEST_F(CsvLog, ReportsAPathThatCannotBeAppendedTo) {
  QvCsvLogger log;
  EXPECT_FALSE(log.open(dir_.path(), "vramtally", kFields, error_));
  EXPECT_EQ(error_, "cannot open logging file " + dir_.path() + ": Is a directory");
}

TEST_F(CsvLog, OneCellPerFieldWhateverTheNumberOfValues) {
  struct {
    std::vector<std::string> values;
    std::string row;
  } cases[] = {
      {{"1", "2"}, "app,sample,1,2"},
      {{"1"}, "app,sample,1,"},
      {{"1", "2", "3"}, "app,sample,1,2"},
      {{}, "app,sample,,"},
  };
  QvCsvLogger log;
  ASSERT_TRUE(log.open(path_, "app", kFields, error_)) << error_;
  for (const auto& c : cases) log.log(c.values, "sample");
  log.close();
  std::vector<std::string> rows = rows_without_time(read_file(path_));
  ASSERT_EQ(rows.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(rows[i], cases[i].row);
}

TEST_F(CsvLog, ClosesOnceAndWritesNothingAfterwards) {
  {
    QvCsvLogger log;
    ASSERT_TRUE(log.open(path_, "vramtally", kFields, error_)) << error_;
    log.close();
    log.close();
    log.log({"1", "2"}, "sample");
  }  // and the destructor adds nothing either
  EXPECT_EQ(rows_without_time(read_file(path_)), std::vector<std::string>{"vramtally,shutdown,,"});
}

TEST(CsvTimestamp, IsUtcWhateverTheLocalZone) {
  setenv("TZ", "JST-9", 1);  // nine hours ahead: local time is already the next day
  tzset();
  EXPECT_EQ(qv_utc_timestamp(86399), "1970-01-01T23:59:59Z");
  EXPECT_EQ(qv_utc_timestamp(951782400), "2000-02-29T00:00:00Z");
}

}  // namespace

namespace {

class CsvLogHostile : public CsvLog {};

TEST_F(CsvLogHostile, OnlyAFileWhoseWholeFirstLineIsTheHeaderIsAppendedTo) {
  struct {
    const char* name;
    std::string before, shown;  // shown: the first line as the error echoes it
  } cases[] = {
      {"header, NUL and more", kHeader + std::string("\0,extra", 7) + "\nrow\n",
       kHeader + "?,extra"},
      {"escape sequences", "\x1b]0;owned\x07\x1b[2J\n", "?]0;owned??[2J"},
      {"header and more", kHeader + ",x\n", kHeader + ",x"},
      {"a C1 control", "ti\xc2\x9bme\n", "ti?me"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file(path_, c.before));
    QvCsvLogger log;
    EXPECT_FALSE(log.open(path_, "vramtally", kFields, error_));
    EXPECT_EQ(error_, "logging file " + path_ + " exists with different header '" + c.shown +
                          "', expected '" + kHeader + "'; refusing to append/truncate");
    log.close();
    EXPECT_EQ(read_file(path_), c.before);
  }
}

TEST_F(CsvLogHostile, AnythingButARegularFileIsRefusedAtOnce) {
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  struct {
    std::string path, what;
  } cases[] = {
      {fifo, "a FIFO"},
      {"/dev/full", "a device"},
      {"/dev/null", "a device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    QvCsvLogger log;
    EXPECT_FALSE(log.open(c.path, "vramtally", kFields, error_));  // and never blocks
    EXPECT_EQ(error_, "logging file " + c.path + " is " + c.what +
                          ", not a regular file; refusing to log into it");
  }
}

// A row that cannot be written whole leaves nothing of itself; the failure is said once, and
// the recovery too. The file size limit stands in for a full disk (both fail the write).
TEST_F(CsvLogHostile, AFailedRowIsCutOffSaidOnceAndRetried) {
  QvCsvLogger log;
  ASSERT_TRUE(log.open(path_, "vramtally", kFields, error_)) << error_;
  ASSERT_TRUE(log.log({"1", "2"}, "sample"));
  const std::string good = read_file(path_);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{rlim_t(good.size() + 20), RLIM_INFINITY};  // room for part of a row only
    setrlimit(RLIMIT_FSIZE, &limit);
    int said_pipe[2];  // a pipe has no file size limit
    if (pipe(said_pipe) != 0) _exit(2);
    FILE* said = fdopen(said_pipe[1], "w");
    log.report = said;
    const bool first = log.log({"3", "4"}, "sample");
    const bool second = log.log({"5", "6"}, "sample");
    const bool same_size = read_file(path_) == good;
    limit.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &limit);
    const bool third = log.log({"7", "8"}, "sample");
    std::fclose(said);
    char text[1024] = {};
    (void)!read(said_pipe[0], text, sizeof text - 1);
    const std::string expected = "error: cannot write to logging file " + path_ +
                                 ": File too large; trying again at each row\n"
                                 "logging file " +
                                 path_ + " is written again\n";
    _exit(!first && !second && same_size && third && text == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  log.close();
  EXPECT_EQ(rows_without_time(read_file(path_)),
            (std::vector<std::string>{"vramtally,sample,1,2", "vramtally,sample,7,8",
                                      "vramtally,shutdown,,"}));
}

TEST_F(CsvLogHostile, AHeaderThatCannotBeWrittenSaysWhy) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{10, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
    QvCsvLogger log;
    std::string error;
    const bool opened = log.open(path_, "vramtally", kFields, error);
    _exit(!opened && error == "cannot write to logging file " + path_ + ": File too large" &&
                  read_file(path_).empty()
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Two programs starting on one new log: the lock lets exactly one of them write the header.
TEST_F(CsvLogHostile, TwoWritersStartingTogetherWriteOneHeader) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string path = dir_.file("shared" + std::to_string(round) + ".csv");
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t children[2];
    for (pid_t& child : children) {
      child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        close(go[1]);
        char c;
        (void)!read(go[0], &c, 1);  // both start at the same moment
        QvCsvLogger log;
        std::string error;
        const bool ok =
            log.open(path, "vramtally", kFields, error) && log.log({"1", "2"}, "sample");
        log.close();
        _exit(ok ? 0 : 1);
      }
    }
    close(go[0]);
    close(go[1]);
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::vector<std::string> lines = split_lines(read_file(path));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kHeader), 1);
    EXPECT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], kHeader);
  }
}

TEST_F(CsvLogHostile, LinesEndWithLineFeedOnly) {
  QvCsvLogger log;
  ASSERT_TRUE(log.open(path_, "vramtally", kFields, error_)) << error_;
  log.log({"1", "2"}, "sample");
  log.close();
  const std::string text = read_file(path_);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

}  // namespace
