// The selected process's full command line as the window shows it, read under a made-up proc root.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "sources/process_info.h"
#include "temp_dir.h"

namespace {

// The bytes of a literal, NULs included, without the terminating one.
template <size_t N>
std::string bytes(const char (&s)[N]) {
  return std::string(s, N - 1);
}

TEST(CommandLine, ArgumentsJoinedWithControlBytesShownAsQuestionMarks) {
  TempDir proc;
  struct {
    int pid;
    const char* name;
    std::string bytes;  // the cmdline file; "-" for none at all
    const char* shown;
  } cases[] = {
      {100, "arguments",
       bytes("python3\0train.py\0--epochs\0"
             "40\0"),
       "python3 train.py --epochs 40"},
      {101, "no final NUL",
       bytes("sleep\0"
             "5"),
       "sleep 5"},
      {102, "empty arguments kept", bytes("a\0\0b\0"), "a  b"},
      {103, "control bytes", bytes("evil\0\x1b]0;title\x07\0"), "evil ?]0;title?"},
      {104, "kernel thread", "", "?"},
      {105, "only NULs", bytes("\0\0"), "?"},
      {106, "gone", "-", "?"},
      {107, "UTF-8 kept", "caf\xc3\xa9", "caf\xc3\xa9"},
      // Longer than one read asks for: every byte is kept.
      {108, "long", std::string(5000, 'x') + std::string(1, '\0') + std::string(4000, 'y'),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = proc.file(std::to_string(c.pid));
    if (c.bytes != "-") {
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      ASSERT_TRUE(write_file(dir + "/cmdline", c.bytes));
    }
    const std::string shown =
        c.shown ? c.shown : std::string(5000, 'x') + " " + std::string(4000, 'y');
    EXPECT_EQ(read_command_line(c.pid, proc.path()), shown);
  }
}

}  // namespace
