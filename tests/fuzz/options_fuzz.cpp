// The common command line. The input is lines: the first is the value of QUORVEL_THEME (empty
// for unset), each further line one argument, as the shell would hand them to main.
#include <quorvel/options.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"

namespace {

const std::vector<std::string> kAppOptions;
const std::vector<std::string> kLogFields = {"process_count", "procs_running"};
// Never a real mode, so a parse that leaves the mode alone is visible.
constexpr int kUntouched = 7;

bool known_theme(const QvTheme* t) {
  for (const QvTheme& k : kQvThemes)
    if (t == &k) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n')
      lines.emplace_back();
    else if (data[i] != '\0')  // main never sees a NUL inside an argument
      lines.back() += char(data[i]);
  }
  if (lines[0].empty())
    unsetenv("QUORVEL_THEME");
  else
    setenv("QUORVEL_THEME", lines[0].c_str(), 1);
  unsetenv("QUORVEL_ROUNDED");

  std::vector<char*> argv = {const_cast<char*>("vramtally")};
  for (size_t i = 1; i < lines.size(); ++i) argv.push_back(&lines[i][0]);
  int argc = int(argv.size());
  argv.push_back(nullptr);

  // The parse sets process-wide state; start every run from a fresh process's values.
  qv_theme_active_ref() = nullptr;
  xf::design_ref() = Design{};
  xf::render_mode_state() = kUntouched;

  QvOptions out;
  int result;
  {
    QuietStdio quiet;
    result = qv_options_parse(argc, argv.data(), "vramtally", "1.0.0",
                              "app options: none (GUI app; common options above)", kAppOptions,
                              kLogFields, out);
    if (result == 0) qv_options_apply(out);
  }
  FUZZ_CHECK(result == 0 || result == 1 || result == 2);
  FUZZ_CHECK(argv[argc] == nullptr);
  if (result != 0) return 0;

  FUZZ_CHECK(out.rest.size() <= size_t(argc - 1));
  FUZZ_CHECK((out.width == 0 && out.height == 0) ||
             (out.width >= 200 && out.width <= 7680 && out.height >= 150 && out.height <= 4320));
  FUZZ_CHECK(out.interval > 0);
  FUZZ_CHECK(out.theme == qv_theme_active_ref());
  FUZZ_CHECK(out.theme == nullptr || known_theme(out.theme));
  FUZZ_CHECK(xf::design_ref().enabled == (out.theme != nullptr));
  if (out.theme) FUZZ_CHECK(xf::design_ref().bg.r == out.theme->bg.r);

  const std::string& m = out.render_mode;
  FUZZ_CHECK(m.empty() || m == "immediate" || m == "dirty" || m == "retained" || m == "prerender");
  int mode = xf::render_mode_state();
  if (out.prerender || m == "prerender")
    FUZZ_CHECK(mode == xf::kRenderRetained);
  else if (!m.empty())
    FUZZ_CHECK(mode == xf::render_mode_from_word(m.c_str()));
  else
    FUZZ_CHECK(mode == kUntouched);
  return 0;
}
