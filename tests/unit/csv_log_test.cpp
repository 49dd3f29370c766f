// The CSV log: its header check, its rows and its single "shutdown".
#include <gtest/gtest.h>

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
