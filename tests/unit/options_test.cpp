// The common command line: results, messages, texts and the rules of order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <quorvel/options.h>

#include "temp_dir.h"

namespace {

const char* const kApp = "vramtally";
const char* const kAppLine = "app options: none (GUI app; common options above)";
const std::vector<std::string> kFields = {"process_count", "procs_running"};

const std::string kUsage =
    "usage: vramtally [common options] [app options]\n"
    "app options: none (GUI app; common options above)\n"
    "common options:\n"
    "  --help                 show this help and exit 0 (no GUI)\n"
    "  --version              print app name + version and exit 0\n"
    "  --theme <name>         color theme (bare --theme lists themes, exit 0)\n"
    "  --theme=<name>         same; QUORVEL_THEME env fallback, CLI wins\n"
    "  --geometry WxH         window size, 200x150..7680x4320\n"
    "  --fullscreen           fullscreen window\n"
    "  --scale F              size of text and controls, 0.5..4 (default from the\n"
    "                         screen's DPI; QUORVEL_SCALE env fallback)\n"
    "  --screenshot FILE.png  capture own window after settle, then exit\n"
    "  --verbose / --quiet    log verbosity\n"
    "  --render-mode MODE     immediate|dirty|retained (default retained;\n"
    "                         QUORVEL_RENDER_MODE env fallback)\n"
    "  --prerender            retained + warm caches on first frame\n"
    "  --logging FILE.csv     CSV log (append; header timestamp,app,event,process_count,"
    "procs_running)\n"
    "  --interval SECONDS     logging sample interval (default 5, 0.1..86400)\n";

const std::string kThemeList =
    "Available themes (--theme <name> or QUORVEL_THEME=<name>):\n"
    "  github-dark          GitHub Primer dark; most-installed VS Code color theme family. (dark)\n"
    "  one-dark             Atom One Dark blue-grey dark theme. (dark)\n"
    "  dracula              Dark purple-grey with candy-bright pink, purple, green and cyan. "
    "(dark)\n"
    "  monokai              Sublime-era olive-black with hot pink, lime and orange. (dark)\n"
    "  tokyo-night          Deep blue-black city-night palette with neon blue and violet. (dark)\n"
    "  catppuccin-mocha     Soothing pastel dark flavour of Catppuccin. (dark)\n"
    "  nord                 Arctic north-bluish polar-night and frost palette. (dark)\n"
    "  solarized-dark       CIELAB-designed low-contrast teal-on-navy classic. (dark)\n"
    "  gruvbox-dark         Warm retro-groove browns, cream, mustard and orange. (dark)\n"
    "  github-light         GitHub Primer light; familiar white and blue-grey. (light)\n"
    "  catppuccin-latte     Pastel light flavour of Catppuccin. (light)\n"
    "  solarized-light      Ink-on-cream Solarized counterpart sharing the accent set. (light)\n";

std::string err(const std::string& message) { return "error: " + message + "\n" + kUsage; }
std::string unknown_theme(const std::string& name) {
  return "error: unknown theme '" + name + "'\n" + kThemeList;
}

struct Parsed {
  int result;
  std::string out, err;
  QvOptions opts;
};

constexpr int kUntouched = -7;  // a render mode no parse would set

Parsed parse(const std::vector<std::string>& args, const std::vector<std::string>& app_options = {},
             const std::vector<std::string>& fields = kFields,
             const std::vector<std::string>& outputs = {}) {
  qv_theme_active_ref() = nullptr;
  xf::design_ref() = Design{};
  xf::render_mode_state() = kUntouched;
  std::vector<std::string> storage = {"vramtally"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  Parsed p;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  p.result = qv_options_parse(int(storage.size()), argv.data(), kApp, "1.0.0", kAppLine,
                              app_options, fields, p.opts, outputs);
  if (p.result == 0) qv_options_apply(p.opts);
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

class OptionsTest : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv("QUORVEL_THEME");
    unsetenv("QUORVEL_ROUNDED");
  }
};

struct Case {
  std::vector<std::string> args;
  int result;
  std::string out, err;
  std::function<void(const QvOptions&)> check;
};

TEST_F(OptionsTest, ResultsAndMessages) {
  const Case cases[] = {
      {{}, 0, "", "", [](const QvOptions& o) { EXPECT_TRUE(o.rest.empty()); }},
      {{"--help"}, 1, kUsage, "", nullptr},
      {{"-h"}, 1, kUsage, "", nullptr},
      {{"--version"}, 1, "vramtally 1.0.0\n", "", nullptr},
      {{"--theme"}, 1, kThemeList, "", nullptr},
      {{"--theme", "--verbose"}, 1, kThemeList, "", nullptr},
      {{"--theme="}, 2, "", unknown_theme(""), nullptr},
      {{"--theme", "dark"}, 2, "", unknown_theme("dark"), nullptr},
      {{"--theme", "-x"}, 2, "", unknown_theme("-x"), nullptr},
      {{"--theme", "nord"},
       0,
       "",
       "",
       [](const QvOptions& o) { EXPECT_STREQ(o.theme->key, "nord"); }},
      {{"--theme=dracula", "--theme", "nord"},
       0,
       "",
       "",
       [](const QvOptions& o) { EXPECT_STREQ(o.theme->key, "nord"); }},
      {{"--geometry"}, 2, "", err("--geometry needs WxH"), nullptr},
      {{"--geometry="},
       2,
       "",
       err("invalid --geometry '' (want WxH, 200x150..7680x4320)"),
       nullptr},
      {{"--geometry", "199x150"},
       2,
       "",
       err("invalid --geometry '199x150' (want WxH, 200x150..7680x4320)"),
       nullptr},
      {{"--geometry=7681x600"},
       2,
       "",
       err("invalid --geometry '7681x600' (want WxH, 200x150..7680x4320)"),
       nullptr},
      {{"--geometry", "800x600x"},
       2,
       "",
       err("invalid --geometry '800x600x' (want WxH, 200x150..7680x4320)"),
       nullptr},
      {{"--geometry", "200x149"},
       2,
       "",
       err("invalid --geometry '200x149' (want WxH, 200x150..7680x4320)"),
       nullptr},
      {{"--geometry", "200x150"},
       0,
       "",
       "",
       [](const QvOptions& o) {
         EXPECT_EQ(o.width, 200);
         EXPECT_EQ(o.height, 150);
       }},
      {{"--geometry=7680x4320"},
       0,
       "",
       "",
       [](const QvOptions& o) {
         EXPECT_EQ(o.width, 7680);
         EXPECT_EQ(o.height, 4320);
       }},
      {{"--fullscreen"}, 0, "", "", [](const QvOptions& o) { EXPECT_TRUE(o.fullscreen); }},
      {{"--screenshot"}, 2, "", err("--screenshot needs a file"), nullptr},
      {{"--screenshot="}, 2, "", err("--screenshot needs a file"), nullptr},
      {{"--screenshot", "--verbose"},
       0,
       "",
       "",
       [](const QvOptions& o) {
         EXPECT_EQ(o.screenshot, "--verbose");
         EXPECT_EQ(o.verbosity, 0);
       }},
      {{"--screenshot=a=b.png"},
       0,
       "",
       "",
       [](const QvOptions& o) { EXPECT_EQ(o.screenshot, "a=b.png"); }},
      {{"--verbose"}, 0, "", "", [](const QvOptions& o) { EXPECT_EQ(o.verbosity, 1); }},
      {{"--verbose", "--quiet"}, 0, "", "", [](const QvOptions& o) { EXPECT_EQ(o.verbosity, -1); }},
      {{"--logging"}, 2, "", err("--logging needs a file"), nullptr},
      {{"--logging="}, 2, "", err("--logging needs a file"), nullptr},
      {{"--logging", "x.csv"},
       0,
       "",
       "",
       [](const QvOptions& o) { EXPECT_EQ(o.logging, "x.csv"); }},
      {{"--interval"}, 2, "", err("--interval needs seconds"), nullptr},
      {{"--interval", "0"},
       2,
       "",
       err("invalid --interval '0' (want seconds from 0.1 to 86400)"),
       nullptr},
      {{"--interval", "-1"},
       2,
       "",
       err("invalid --interval '-1' (want seconds from 0.1 to 86400)"),
       nullptr},
      {{"--interval", "5s"},
       2,
       "",
       err("invalid --interval '5s' (want seconds from 0.1 to 86400)"),
       nullptr},
      {{"--interval="},
       2,
       "",
       err("invalid --interval '' (want seconds from 0.1 to 86400)"),
       nullptr},
      {{"--interval", "2 "},
       2,
       "",
       err("invalid --interval '2 ' (want seconds from 0.1 to 86400)"),
       nullptr},
      {{"--interval", "nan"},
       2,
       "",
       err("invalid --interval 'nan' (want seconds from 0.1 to 86400)"),
       nullptr},
      {{"--interval", "2.5"},
       0,
       "",
       "",
       [](const QvOptions& o) { EXPECT_DOUBLE_EQ(o.interval, 2.5); }},
      {{"--interval=0.1"},
       0,
       "",
       "",
       [](const QvOptions& o) { EXPECT_DOUBLE_EQ(o.interval, 0.1); }},
      {{"--interval=.5"}, 0, "", "", [](const QvOptions& o) { EXPECT_DOUBLE_EQ(o.interval, 0.5); }},
      {{"--interval", "86400"},
       0,
       "",
       "",
       [](const QvOptions& o) { EXPECT_DOUBLE_EQ(o.interval, 86400); }},
      // Only plain decimal numbers in the range: nothing that spins a core or never samples.
      {{"--interval=  0.25"},
       2,
       "",
       err("invalid --interval '  0.25' (want seconds from 0.1 to 86400)"),
       nullptr},
      {{"--interval", "1e-300"},
       2,
       "",
       err("invalid --interval '1e-300' (want seconds from 0.1 to 86400)"),
       nullptr},
      {{"--interval", "0.09"},
       2,
       "",
       err("invalid --interval '0.09' (want seconds from 0.1 to 86400)"),
       nullptr},
      {{"--interval", "86400.01"},
       2,
       "",
       err("invalid --interval '86400.01' (want seconds from 0.1 to 86400)"),
       nullptr},
      {{"--interval", "inf"},
       2,
       "",
       err("invalid --interval 'inf' (want seconds from 0.1 to 86400)"),
       nullptr},
      {{"--interval", "1e300"},
       2,
       "",
       err("invalid --interval '1e300' (want seconds from 0.1 to 86400)"),
       nullptr},
      {{"--interval", "0x10"},
       2,
       "",
       err("invalid --interval '0x10' (want seconds from 0.1 to 86400)"),
       nullptr},
      {{"--interval", "+5"},
       2,
       "",
       err("invalid --interval '+5' (want seconds from 0.1 to 86400)"),
       nullptr},
      {{"--interval", "1.2.3"},
       2,
       "",
       err("invalid --interval '1.2.3' (want seconds from 0.1 to 86400)"),
       nullptr},
      {{"--interval", "."},
       2,
       "",
       err("invalid --interval '.' (want seconds from 0.1 to 86400)"),
       nullptr},
      {{"--interval", "5\x1b[2J"},
       2,
       "",
       err("invalid --interval '5?[2J' (want seconds from 0.1 to 86400)"),
       nullptr},
      // A size that would wrap past 2^32 is not taken for a small one.
      {{"--geometry", "4294968096x600"},
       2,
       "",
       err("invalid --geometry '4294968096x600' (want WxH, 200x150..7680x4320)"),
       nullptr},
      {{"--geometry", "800x4294967896"},
       2,
       "",
       err("invalid --geometry '800x4294967896' (want WxH, 200x150..7680x4320)"),
       nullptr},
      {{"--geometry", "+800x600"},
       2,
       "",
       err("invalid --geometry '+800x600' (want WxH, 200x150..7680x4320)"),
       nullptr},
      {{"--geometry", " 800x600"},
       2,
       "",
       err("invalid --geometry ' 800x600' (want WxH, 200x150..7680x4320)"),
       nullptr},
      {{"--geometry", "0800x0600"}, 0, "", "", [](const QvOptions& o) { EXPECT_EQ(o.width, 800); }},
      {{"--scale=1.5"}, 0, "", "", [](const QvOptions& o) { EXPECT_EQ(o.scale, 1.5); }},
      {{"--scale", "4"}, 0, "", "", [](const QvOptions& o) { EXPECT_EQ(o.scale, 4.0); }},
      {{"--theme", "x\x1b]0;owned\x07"}, 2, "", unknown_theme("x?]0;owned?"), nullptr},
      {{"--bogus\x1b[2J"}, 2, "", err("unknown option --bogus?[2J"), nullptr},
      // One file cannot be both the log and the picture.
      {{"--logging", "same.png", "--screenshot", "./same.png"},
       2,
       "",
       err("--logging and --screenshot name the same file './same.png'"),
       nullptr},
      {{"--render-mode"}, 2, "", err("--render-mode needs immediate|dirty|retained"), nullptr},
      {{"--scale"}, 2, "", err("--scale needs a factor"), nullptr},
      {{"--scale", "0.4"},
       2,
       "",
       err("invalid --scale '0.4' (want a factor from 0.5 to 4)"),
       nullptr},
      {{"--scale=2x"}, 2, "", err("invalid --scale '2x' (want a factor from 0.5 to 4)"), nullptr},
      {{"--render-mode="}, 2, "", err("--render-mode needs immediate|dirty|retained"), nullptr},
      {{"--render-mode", "fast"},
       2,
       "",
       err("invalid --render-mode 'fast' (want immediate|dirty|retained)"),
       nullptr},
      {{"--render-mode", "Dirty"},
       2,
       "",
       err("invalid --render-mode 'Dirty' (want immediate|dirty|retained)"),
       nullptr},
      {{"--prerender"}, 0, "", "", [](const QvOptions& o) { EXPECT_TRUE(o.prerender); }},
      {{"--bogus"}, 2, "", err("unknown option --bogus"), nullptr},
      {{"--"}, 2, "", err("unknown option --"), nullptr},
      {{"--themes"}, 2, "", err("unknown option --themes"), nullptr},
      {{"--bogus", "--help"}, 2, "", err("unknown option --bogus"), nullptr},
      {{"--help", "--bogus"}, 1, kUsage, "", nullptr},
      {{"--version", "--help"}, 1, "vramtally 1.0.0\n", "", nullptr},
      {{"--geometry", "1x1", "--bogus"},
       2,
       "",
       err("invalid --geometry '1x1' (want WxH, 200x150..7680x4320)"),
       nullptr},
      {{"-x", "word", "-", "--fullscreen"},
       0,
       "",
       "",
       [](const QvOptions& o) {
         EXPECT_EQ(o.rest, (std::vector<std::string>{"-x", "word", "-"}));
         EXPECT_TRUE(o.fullscreen);
       }},
      {{"a", "--logic", "--help", "--bogus"},
       0,
       "",
       "",
       [](const QvOptions& o) {
         EXPECT_EQ(o.rest, (std::vector<std::string>{"a", "--logic", "--help", "--bogus"}));
       }},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    Parsed p = parse(c.args);
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.out, c.out);
    EXPECT_EQ(p.err, c.err);
    if (c.check) c.check(p.opts);
  }
}

TEST_F(OptionsTest, RenderModeFollowsTheCommandLineOnly) {
  struct {
    std::vector<std::string> args;
    int mode;
  } cases[] = {
      {{}, kUntouched},
      {{"--render-mode", "immediate"}, 0},
      {{"--render-mode=dirty"}, 1},
      {{"--render-mode", "retained"}, 2},
      {{"--render-mode", "prerender"}, 2},
      {{"--render-mode", "immediate", "--prerender"}, 2},
      {{"--prerender", "--render-mode", "dirty"}, 2},
      {{"--render-mode", "dirty", "--render-mode", "immediate"}, 0},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(xf::render_mode_state(), c.mode) << (c.args.empty() ? "" : c.args.back());
  }
}

TEST_F(OptionsTest, ThemeFromEnvironmentOnlyWhenCommandLineHasNone) {
  setenv("QUORVEL_THEME", "monokai", 1);
  Parsed p = parse({});
  ASSERT_EQ(p.result, 0);
  EXPECT_STREQ(p.opts.theme->key, "monokai");
  EXPECT_EQ(qv_theme_active_ref(), p.opts.theme);
  EXPECT_TRUE(xf::design_ref().enabled);

  // The command line wins and the variable is never looked at, so a bad one does no harm.
  setenv("QUORVEL_THEME", "no-such-theme", 1);
  p = parse({"--theme", "nord"});
  EXPECT_EQ(p.result, 0);
  EXPECT_STREQ(p.opts.theme->key, "nord");
  EXPECT_EQ(p.err, "");

  p = parse({});
  EXPECT_EQ(p.result, 2);
  EXPECT_EQ(p.err, unknown_theme("no-such-theme"));
  EXPECT_EQ(p.out, "");

  // Escape sequences in the variable reach the terminal as '?', never as themselves.
  setenv("QUORVEL_THEME", "\x1b]0;owned\x07\x1b[2J\xc2\x9b", 1);
  p = parse({});
  EXPECT_EQ(p.result, 2);
  EXPECT_EQ(p.err, unknown_theme("?]0;owned??[2J?"));

  setenv("QUORVEL_THEME", "", 1);
  p = parse({});
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.opts.theme, nullptr);
  EXPECT_FALSE(xf::design_ref().enabled);
}

TEST_F(OptionsTest, AppOptionsAndLogFields) {
  const std::vector<std::string> app = {"--size=", "--flag"};
  Parsed p = parse({"--size=3", "--flag", "7"}, app);
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.opts.rest, (std::vector<std::string>{"--size=3", "--flag", "7"}));
  // "--size=" asks for the "=" form; neither the bare name nor a longer one matches.
  for (const char* arg : {"--size", "--flagx"}) {
    p = parse({arg}, app);
    EXPECT_EQ(p.result, 2);
    EXPECT_EQ(p.err, err(std::string("unknown option ") + arg));
  }

  const std::string no_log_usage =
      kUsage.substr(0, kUsage.find("  --logging FILE.csv")) +
      "  --logging/--interval   not supported by this app: one-shot file/content\n"
      "operation, no sampled state (see README)\n";
  p = parse({"--help"}, {}, {});
  EXPECT_EQ(p.out, no_log_usage);
  p = parse({"--logging", "x.csv"}, {}, {});
  EXPECT_EQ(p.result, 2);
  EXPECT_EQ(p.err, "error: --logging not supported by this app\n" + no_log_usage);
  p = parse({"--interval", "1"}, {}, {});
  EXPECT_EQ(p.err, "error: --interval not supported by this app (logging is N/A, see README)\n" +
                       no_log_usage);
}

// No two output files may be one file: the log, the picture, and the application's own.
TEST_F(OptionsTest, NoTwoOutputOptionsNameOneFile) {
  TempDir dir;
  const std::string csv = dir.file("gpu.csv");
  ASSERT_TRUE(write_file(csv, ""));
  ASSERT_EQ(symlink(csv.c_str(), dir.file("alias.prom").c_str()), 0);
  const std::vector<std::string> app = {"--metrics", "--metrics=", "--once"};
  struct {
    std::vector<std::string> args;
    const char* error;  // empty: accepted
  } cases[] = {
      {{"--once", "--logging", csv, "--metrics", csv}, "--logging and --metrics"},
      {{"--logging", csv, "--metrics=" + dir.file("alias.prom")}, "--logging and --metrics"},
      {{"--screenshot", dir.file("x.png"), "--metrics", dir.file("./x.png")},
       "--screenshot and --metrics"},
      {{"--logging", dir.file("new.csv"), "--screenshot", dir.file("new.csv")},
       "--logging and --screenshot"},
      {{"--logging", csv, "--metrics", dir.file("gpu.prom")}, ""},
      // On Linux names differ by case; an option after --logic is not the program's.
      {{"--logging", dir.file("a.csv"), "--metrics", dir.file("A.csv")}, ""},
      {{"--logging", csv, "--logic", "--metrics", csv}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Parsed p = parse(c.args, app, kFields, {"--metrics"});
    if (*c.error) {
      EXPECT_EQ(p.result, 2);
      EXPECT_EQ(p.err.rfind(std::string("error: ") + c.error + " name the same file '", 0), 0u)
          << p.err;
    } else {
      EXPECT_EQ(p.result, 0) << p.err;
    }
  }
  EXPECT_EQ(read_file(csv), "");
}

// A word that looks like a mistyped option is still passed on, as always, with one warning.
TEST_F(OptionsTest, AMistypedOptionIsWarnedOfAndIgnored) {
  const std::vector<std::string> app = {"--once", "--top", "--top=", "--metrics", "--metrics="};
  struct {
    std::vector<std::string> args;
    const char* warning;
  } cases[] = {
      {{"-once"}, "warning: ignoring '-once' (did you mean --once?)\n"},
      {{"once"}, "warning: ignoring 'once' (did you mean --once?)\n"},
      {{"-fullscreen"}, "warning: ignoring '-fullscreen' (did you mean --fullscreen?)\n"},
      {{"-scale=2"}, "warning: ignoring '-scale=2' (did you mean --scale?)\n"},
      {{"-top=3"}, "warning: ignoring '-top=3' (did you mean --top?)\n"},
      {{"--metrics", "once"}, ""},  // a value, not an option
      {{"--top", "5", "word", "-x", "-"}, ""},
      {{"-\x1b[2Jonce"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Parsed p = parse(c.args, app);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.err, c.warning);
    EXPECT_EQ(p.opts.rest, c.args);
  }
}

TEST_F(OptionsTest, UsageWithoutAppLine) {
  std::string u = qv_options_usage("demo", "", {});
  EXPECT_EQ(u.rfind("usage: demo [common options] [app options]\ncommon options:\n", 0), 0u);
  EXPECT_EQ(qv_options_usage("demo", nullptr, {}), u);
}

TEST_F(OptionsTest, ARefusedIntervalIsNotStored) {
  Parsed p = parse({"--interval", "-3"});
  EXPECT_EQ(p.result, 2);
  EXPECT_DOUBLE_EQ(p.opts.interval, 5);
}

// The render mode's first use reads QUORVEL_RENDER_MODE; each case runs in a fresh process.
TEST(RenderModeEnvironment, FirstUseReadsTheVariable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct {
    const char* value;
    int mode;
  } cases[] = {{nullptr, 2},    {"", 2},          {"immediate", 0}, {"dirty", 1},
               {"retained", 2}, {"prerender", 2}, {"Immediate", 2}, {"imediate", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EXIT(
        {
          if (c.value)
            setenv("QUORVEL_RENDER_MODE", c.value, 1);
          else
            unsetenv("QUORVEL_RENDER_MODE");
          std::exit(10 + xf::render_mode_state());
        },
        testing::ExitedWithCode(10 + c.mode), "");
  }
}

}  // namespace
