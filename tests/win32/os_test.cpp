// The operating system's side on Windows: a child run in a job with its output on a pipe, a
// time-limited wait on that pipe, the end of the whole job, and the advisory file lock.
#include <quorvel/os.h>

#include <chrono>
#include <string>

#include "support.h"

namespace {

std::string stub_path() {
  char self[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string path(self, n);
  return path.substr(0, path.find_last_of("\\/") + 1) + CHILD_STUB;
}

// Reads the child's output to its end, up to `seconds`; false when it did not end by then.
bool read_to_end(qv_os::ChildGroup& child, double seconds) {
  const double end = qv_os::monotonic_seconds() + seconds;
  while (qv_os::monotonic_seconds() < end) {
    if (qv_os::wait_readable(child.output_fd(), -1, 50) != 1) continue;
    char buffer[256];
    if (qv_os::read_fd(child.output_fd(), buffer, sizeof buffer) <= 0) return true;
  }
  return false;
}

int exit_of(qv_os::ChildGroup& child) {
  int status = -1;
  for (int i = 0; i < 500 && (status = child.poll_exit()) < 0; ++i) Sleep(10);
  return status;
}

}  // namespace

TEST(OsChild, ExitStatusAfterTheOutputEnds) {
  const struct {
    const char* code;
    int status;
  } cases[] = {{"0", 0}, {"3", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    qv_os::ChildGroup child;
    ASSERT_TRUE(child.start({stub_path(), c.code}));
    EXPECT_TRUE(read_to_end(child, 20));
    EXPECT_EQ(exit_of(child), c.status);
    child.end();
  }
}

TEST(OsChild, AChildThatDoesNotAnswerIsWaitedForOnlyAsLongAsAsked) {
  qv_os::ChildGroup child;
  ASSERT_TRUE(child.start({stub_path(), "wait"}));
  const double start = qv_os::monotonic_seconds();
  EXPECT_EQ(qv_os::wait_readable(child.output_fd(), -1, 300), 0);
  const double waited = qv_os::monotonic_seconds() - start;
  EXPECT_GE(waited, 0.29);
  EXPECT_LT(waited, 3.0);
  EXPECT_EQ(child.poll_exit(), -1);
  child.end();  // ends the job; a second end does nothing
  child.end();
  EXPECT_LT(qv_os::monotonic_seconds() - start, 10.0);
}

TEST(OsChild, AProgramThatIsNotThereDoesNotStart) {
  qv_os::ChildGroup child;
  EXPECT_FALSE(child.start({"no-such-program-anywhere"}));
}

TEST(OsFiles, LockAppendAndTruncate) {
  char dir[MAX_PATH];
  ASSERT_GT(GetTempPathA(MAX_PATH, dir), 0u);
  const std::string path = std::string(dir) + "vt-os-test.csv";
  qv_os::remove_file(path);
  const int fd = qv_os::open_append(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(qv_os::fd_kind(fd), qv_os::FileKind::regular);
  ASSERT_TRUE(qv_os::lock_file(fd));
  EXPECT_TRUE(qv_os::write_all(fd, "line\nhalf", 9));
  EXPECT_EQ(qv_os::fd_size(fd), 9);
  char last = 0;
  EXPECT_EQ(qv_os::read_at(fd, &last, 1, 8), 1);
  EXPECT_EQ(last, 'f');
  EXPECT_TRUE(qv_os::truncate_fd(fd, 5));
  qv_os::unlock_file(fd);
  EXPECT_EQ(qv_os::fd_size(fd), 5);
  qv_os::close_fd(fd);
  qv_os::remove_file(path);
}

// A filter's letters in any case, past ASCII and past the 16-bit plane, through the system's
// own mapping.
TEST(OsText, LowerCaseOfEveryScript) {
  const struct {
    char32_t upper, lower;
  } cases[] = {{U'A', U'a'},       {U'z', U'z'},    {0xc9, 0xe9},  // É
               {0x3a3, 0x3c3},     {0x410, 0x430},  {0xff27, 0xff47},
               {0x10400, 0x10428}, {0x4e2d, 0x4e2d}};  // Σ, А, fullwidth G, Deseret, 中
  for (const auto& c : cases) EXPECT_EQ(qv_os::lower_case(c.upper), c.lower) << unsigned(c.upper);
}

// A leftover temporary is removed only when its writer no longer runs.
TEST(OsChild, WhetherAProcessRuns) {
  EXPECT_TRUE(qv_os::process_alive(qv_os::process_id()));
  EXPECT_FALSE(qv_os::process_alive(0));
  EXPECT_FALSE(qv_os::process_alive(0x7ffffffc));  // far past the ids Windows hands out
}
