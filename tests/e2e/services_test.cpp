// --screenshot, --logging and the stop signals, seen from outside the real program.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <regex>

#include "app_run.h"
#include "png_read.h"
#include "temp_dir.h"
#include "tool_lines.h"

namespace {

const std::string kHeader = "timestamp,app,event,process_count,procs_running";

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Row {
  std::string stamp, event;
  bool values_are_numbers = false;
};

// The data rows of a log, after checking each row's shape.
std::vector<Row> read_rows(const std::string& path) {
  static const std::regex row(
      "^(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ),vramtally,(sample|shutdown),(\\d*),(\\d*)$");
  std::vector<std::string> lines = split_lines(read_file(path));
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return {};
  EXPECT_EQ(lines[0], kHeader);
  std::vector<Row> rows;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(lines[i], m, row)) << lines[i];
    if (m.empty()) continue;
    rows.push_back({m[1], m[2], m[3].length() > 0 && m[4].length() > 0});
  }
  return rows;
}

std::string events(const std::vector<Row>& rows) {
  std::string s;
  for (const Row& r : rows) s += r.event + " ";
  return s;
}

// Seconds between two of our timestamps (they differ only in the time of day here).
int stamp_seconds(const std::string& stamp) {
  return std::stoi(stamp.substr(11, 2)) * 3600 + std::stoi(stamp.substr(14, 2)) * 60 +
         std::stoi(stamp.substr(17, 2));
}

class Services : public testing::Test {
 protected:
  bool start(const std::vector<std::string>& args) {
    ChildProcess::Options options;
    options.cwd = dir_.path();
    started_ = std::chrono::steady_clock::now();
    return app_.start(args, options);
  }

  TempDir dir_;
  AppRun app_;
  std::chrono::steady_clock::time_point started_;
};

TEST_F(Services, ScreenshotOfTheOpenWindowThenExit) {
  struct {
    std::vector<std::string> args;
    std::string path, message;
    int width, height;
    uint32_t background;
  } cases[] = {
      {{"--screenshot", "a/b/shot.png"},
       "a/b/shot.png",
       "screenshot written to a/b/shot.png\n",
       960,
       680,
       0xFFFFFF},
      {{"--theme", "nord", "--geometry", "640x480", "--quiet", "--screenshot=shot.png"},
       "shot.png",
       "",
       640,
       480,
       0x2E3440},
      // Larger than the 1280 x 1024 test screen: the frame is captured whole all the same.
      {{"--geometry", "1600x1200", "--screenshot", "big.png"},
       "big.png",
       "screenshot written to big.png\n",
       1600,
       1200,
       0xFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    AppRun app;
    ChildProcess::Options options;
    options.cwd = dir_.path();
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(app.start(c.args, options));
    ASSERT_NE(app.wait_window(), 0u) << app.process().err();
    ASSERT_TRUE(app.process().wait(15));  // ends by itself, the window still open
    EXPECT_GE(seconds_since(start), 2.0);
    EXPECT_EQ(app.process().exit_code(), 0);
    EXPECT_EQ(app.process().err(), c.message);

    DecodedPng png = read_png(dir_.file(c.path));
    ASSERT_TRUE(png.ok) << png.error;
    EXPECT_EQ(png.width, c.width);
    EXPECT_EQ(png.height, c.height);
    EXPECT_EQ(png.pixel(5, 5), c.background);  // above and beside every widget
    EXPECT_EQ(png.pixel(c.width - 3, 3), c.background);
  }
}

// The process ends from the background thread; what the snapshot printed must still come out
// when standard output is a pipe, not a terminal.
TEST_F(Services, AScreenshotRunKeepsTheSnapshotsOutput) {
  ASSERT_TRUE(write_file(dir_.file("tool.txt"), "No running processes found\n"));
  ChildProcess::Options options;
  options.cwd = dir_.path();
  options.env["SMI_STANDIN_LINES"] = dir_.file("tool.txt");
  ASSERT_TRUE(app_.start({"--screenshot", "s.png", "--quiet"}, options, kStandInToolDir));
  ASSERT_TRUE(app_.process().wait(15));
  EXPECT_EQ(app_.process().exit_code(), 0);
  EXPECT_EQ(app_.process().out(), "vramtally: no processes are using the GPU\n");
}

TEST_F(Services, AFailedScreenshotEndsWithStatusOneAndAShutdownRow) {
  ASSERT_TRUE(write_file(dir_.file("plain"), "a file, not a directory"));
  struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--screenshot", "plain/shot.png"},
       "error: cannot write screenshot plain/shot.png: Not a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::remove(dir_.file("log.csv").c_str());
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--logging", "log.csv"});
    AppRun app;
    ChildProcess::Options options;
    options.cwd = dir_.path();
    ASSERT_TRUE(app.start(args, options));
    ASSERT_TRUE(app.process().wait(15));
    EXPECT_EQ(app.process().exit_code(), 1);
    EXPECT_EQ(app.process().err(), c.message);
    EXPECT_EQ(events(read_rows(dir_.file("log.csv"))), "sample shutdown ");
  }
}

TEST_F(Services, LogsEveryIntervalUntilTheScreenshot) {
  ASSERT_TRUE(start({"--logging", "logs/run.csv", "--interval", "0.5", "--screenshot", "s.png"}));
  ASSERT_TRUE(app_.process().wait(15));
  EXPECT_EQ(app_.process().exit_code(), 0);
  EXPECT_EQ(app_.process().err(), "screenshot written to s.png\n");

  std::vector<Row> rows = read_rows(dir_.file("logs/run.csv"));
  // samples at 0, 0.5, 1.0 and 1.5 s; the one due at 2.0 s gives way to the screenshot
  EXPECT_EQ(events(rows), "sample sample sample sample shutdown ");
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].values_are_numbers, rows[i].event == "sample") << i;
    if (i > 0) {
      int gap = stamp_seconds(rows[i].stamp) - stamp_seconds(rows[0].stamp);
      EXPECT_GE(gap, 0);
      EXPECT_LE(gap, 4);
    }
  }
}

TEST_F(Services, AStopSignalEndsTheWaitAtOnceWithAShutdownRow) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    AppRun app;
    ChildProcess::Options options;
    options.cwd = dir_.path();
    std::string log = "stop" + std::to_string(sig) + ".csv";
    ASSERT_TRUE(app.start({"--logging", log, "--interval", "600"}, options));
    ASSERT_NE(app.wait_window(), 0u) << app.process().err();
    // The first sample is taken at once; then the thread waits ten minutes for the next.
    for (int i = 0; i < 100 && events(read_rows(dir_.file(log))).empty(); ++i)
      app.process().wait(0.05);
    ASSERT_EQ(events(read_rows(dir_.file(log))), "sample ");

    auto signalled = std::chrono::steady_clock::now();
    app.process().signal(sig);
    ASSERT_TRUE(app.process().wait(10));
    EXPECT_LT(seconds_since(signalled), 5.0);  // not the ten minutes of the wait
    EXPECT_EQ(app.process().exit_code(), 0);
    EXPECT_EQ(app.process().term_signal(), 0);
    EXPECT_EQ(events(read_rows(dir_.file(log))), "sample shutdown ");
  }
}

TEST_F(Services, ClosingTheWindowAppendsAShutdownRow) {
  // An earlier run's log with Windows line ends: appended to, without a second header.
  const std::string before = kHeader + "\r\n2024-01-01T00:00:00Z,vramtally,sample,100,1\r\n";
  ASSERT_TRUE(write_file(dir_.file("log.csv"), before));
  ASSERT_TRUE(start({"--logging", "log.csv"}));
  ASSERT_NE(app_.wait_window(), 0u) << app_.process().err();
  ASSERT_TRUE(app_.close());
  EXPECT_EQ(app_.process().exit_code(), 0);
  std::string text = read_file(dir_.file("log.csv"));
  ASSERT_EQ(text.substr(0, before.size()), before);
  EXPECT_EQ(events(read_rows(dir_.file("log.csv"))), "sample sample shutdown ");
}

TEST_F(Services, ALogWithAnotherHeaderIsRefusedAndKept) {
  const std::string before = "timestamp,app,event,fps\n2024-01-01T00:00:00Z,other,sample,60\n";
  ASSERT_TRUE(write_file(dir_.file("log.csv"), before));
  ASSERT_TRUE(start({"--logging", "log.csv"}));
  ASSERT_TRUE(app_.process().wait(10));
  EXPECT_EQ(app_.process().exit_code(), 2);
  EXPECT_EQ(app_.process().err(),
            "error: logging file log.csv exists with different header 'timestamp,app,event,fps', "
            "expected '" +
                kHeader + "'; refusing to append/truncate\n");
  EXPECT_EQ(read_file(dir_.file("log.csv")), before);
}

}  // namespace
