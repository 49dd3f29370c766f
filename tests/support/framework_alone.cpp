// Quorvel without the application: every framework header compiles and links in a program that
// defines nothing of vramtally's, and parsing the options only reads them.
#include <quorvel/quorvel.h>
#include <quorvel/runtime.h>

#include <cstdio>

int main() {
  char arg0[] = "alone", theme[] = "--theme=nord", mode[] = "--render-mode=dirty";
  char* argv[] = {arg0, theme, mode, nullptr};
  QvOptions options;
  const int before = xf::render_mode_state();
  if (qv_options_parse(3, argv, "alone", "0", "", {}, {}, options) != 0) return 1;
  if (!options.theme || qv_theme_active_ref() || xf::render_mode_state() != before) {
    std::fprintf(stderr, "parsing the options changed the look\n");
    return 1;
  }
  qv_options_apply(options);
  if (qv_theme_active_ref() != options.theme || xf::render_mode_state() != xf::kRenderDirty) {
    std::fprintf(stderr, "applying the options did not set the look\n");
    return 1;
  }
  return 0;
}
