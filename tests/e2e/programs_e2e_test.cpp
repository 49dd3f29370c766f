// The two Linux programs: vramtally loads none of the window's and the terminal's libraries and
// hands those interfaces to vramtally-ui, found beside it, which takes over its process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "app_run.h"
#include "cli_run.h"

namespace fs = std::filesystem;

namespace {

// The libraries the loader maps for `binary`, by name ("libX11.so.6", ...).
std::vector<std::string> loaded_libraries(const std::string& binary) {
  ChildProcess::Options o;
  o.env["LD_TRACE_LOADED_OBJECTS"] = "1";
  const RunResult r = run_command({binary}, o);
  EXPECT_TRUE(r.finished && r.exit_code == 0) << r.err;
  std::vector<std::string> names;
  for (const std::string& line : split_lines(r.out)) {
    const size_t start = line.find_first_not_of(" \t");
    if (start != std::string::npos)
      names.push_back(line.substr(start, line.find(' ', start) - start));
  }
  return names;
}

TEST(Programs, OnlyTheInterfaceProgramLoadsTheWindowAndTerminalLibraries) {
  const std::regex interface_library("lib(X|xcb|fontconfig|freetype|png|ncurses|tinfo).*");
  auto interface_libraries = [&](const std::string& binary) {
    std::vector<std::string> found;
    for (const std::string& name : loaded_libraries(binary))
      if (std::regex_match(name, interface_library)) found.push_back(name);
    return found;
  };
  EXPECT_EQ(interface_libraries(VRAMTALLY_BINARY), std::vector<std::string>{});
  const std::vector<std::string> ui = interface_libraries(VRAMTALLY_UI_BINARY);
  for (const char* name : {"libX11.so.6", "libXft.so.2", "libfontconfig.so.1", "libncursesw.so.6"})
    EXPECT_NE(std::find(ui.begin(), ui.end(), name), ui.end())
        << name << " in " << testing::PrintToString(ui);
}

// vramtally copied into a directory of its own, with or without a copy of vramtally-ui in the
// places it looks: lib/vramtally/ beside its bin/ directory (installed), or its own directory.
class Install {
 public:
  explicit Install(bool installed_helper, fs::perms beside_helper = fs::perms::none) {
    fs::create_directories(bin());
    fs::copy_file(VRAMTALLY_BINARY, program());
    if (installed_helper) {
      fs::create_directories(dir_.file("lib/vramtally"));
      fs::copy_file(VRAMTALLY_UI_BINARY, installed());
    }
    if (beside_helper != fs::perms::none) {
      fs::copy_file(VRAMTALLY_UI_BINARY, beside());
      fs::permissions(beside(), beside_helper);
    }
  }
  std::string bin() const { return dir_.file("bin"); }
  std::string program() const { return bin() + "/vramtally"; }
  std::string installed() const { return dir_.file("lib/vramtally/vramtally-ui"); }
  std::string beside() const { return bin() + "/vramtally-ui"; }

 private:
  TempDir dir_;
};

TEST(Programs, TheWindowAndTheTerminalNeedTheInterfaceProgramBesideVramtally) {
  const fs::perms readable = fs::perms::owner_read | fs::perms::group_read;
  const fs::perms runnable = readable | fs::perms::owner_exec;
  const std::string without = "; --once, --headless and --listen work without it\n";
  struct {
    const char* what;
    bool installed;
    fs::perms beside;
    std::vector<std::string> args;
    const char* display;  // nothing listens on :4242
    int status;
    std::function<std::string(const Install&)> err;
  } cases[] = {
      {"no helper, --tui",
       false,
       fs::perms::none,
       {"--tui"},
       nullptr,
       1,
       [&](const Install& i) {
         return "error: the terminal interface needs vramtally-ui, found neither at " +
                i.installed() + " nor at " + i.beside() + without;
       }},
      {"no helper, the window",
       false,
       fs::perms::none,
       {},
       ":4242",
       1,
       [&](const Install& i) {
         return "error: the window needs vramtally-ui, found neither at " + i.installed() +
                " nor at " + i.beside() + without;
       }},
      {"a helper that cannot run",
       false,
       readable,
       {"--screenshot", "/nonexistent/x.png"},
       nullptr,
       1,
       [&](const Install& i) {
         return "error: the window needs vramtally-ui, which cannot be started (" + i.beside() +
                ": Permission denied)" + without;
       }},
      // The helper runs: it fails as the window does without a server.
      {"installed",
       true,
       fs::perms::none,
       {},
       ":4242",
       1,
       [](const Install&) { return std::string("vramtally: cannot open display\n"); }},
      {"installed before beside",
       true,
       readable,
       {},
       ":4242",
       1,
       [](const Install&) { return std::string("vramtally: cannot open display\n"); }},
      {"beside",
       false,
       runnable,
       {},
       ":4242",
       1,
       [](const Install&) { return std::string("vramtally: cannot open display\n"); }},
      // The command line is read before anything is handed over.
      {"an invalid option, no helper",
       false,
       fs::perms::none,
       {"--geometry", "10x10"},
       ":4242",
       2,
       [](const Install&) {
         return std::string("error: invalid --geometry '10x10' (want WxH, 200x150..7680x4320)\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Install install(c.installed, c.beside);
    ChildProcess::Options o = no_display_options();
    if (c.display) o.env["DISPLAY"] = c.display;
    std::vector<std::string> argv = {install.program()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = run_command(argv, o);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.out, "");
    const std::string err = c.err(install);
    EXPECT_EQ(r.err.substr(0, err.size()), err);
  }
}

TEST(Programs, OnceNeedsNoInterfaceProgram) {
  const Install install(false);
  ToolLines lines(std::to_string(getpid()) + ", 512\n");
  const RunResult r = run_command({install.program(), "--once"}, no_display_options(lines.file()));
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("    PID      GPU MEM  COMMAND\n", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
}

// The window belongs to the process vramtally started as: vramtally-ui took it over.
TEST(Programs, TheWindowIsShownByVramtallyUiInVramtallysProcess) {
  AppRun app;
  ASSERT_TRUE(app.start({}, {}, kStandInToolDir));
  ASSERT_NE(app.wait_window(), 0u) << app.process().err();
  std::error_code ec;
  const fs::path exe =
      fs::read_symlink("/proc/" + std::to_string(app.process().pid()) + "/exe", ec);
  EXPECT_EQ(exe, fs::canonical(VRAMTALLY_UI_BINARY));
  ASSERT_TRUE(app.close());
  EXPECT_EQ(app.process().exit_code(), 0);
}

}  // namespace
