// The command line every Quorvel application shares, and the render mode.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "themes.h"

struct QvOptions {
  const QvTheme* theme = nullptr;
  int width = 0;
  int height = 0;
  bool fullscreen = false;
  std::string screenshot;
  int verbosity = 0;
  std::string logging;
  double interval = 5.0;
  std::string render_mode;
  bool prerender = false;
  std::vector<std::string> rest;
  // What the application told the parse, for the CSV log's app column and value columns.
  std::string app;
  std::vector<std::string> log_fields;
};

namespace xf {

enum { kRenderImmediate = 0, kRenderDirty = 1, kRenderRetained = 2 };

inline int render_mode_from_word(const char* word) {
  if (word && std::strcmp(word, "immediate") == 0) return kRenderImmediate;
  if (word && std::strcmp(word, "dirty") == 0) return kRenderDirty;
  return kRenderRetained;
}

inline int& render_mode_state() {
  static int mode = render_mode_from_word(std::getenv("QUORVEL_RENDER_MODE"));
  return mode;
}

}  // namespace xf

inline std::string qv_options_usage(const char* app, const char* app_options_text,
                                    const std::vector<std::string>& log_fields) {
  std::string u = std::string("usage: ") + app + " [common options] [app options]\n";
  if (app_options_text && *app_options_text) u += std::string(app_options_text) + "\n";
  u +=
      "common options:\n"
      "  --help                 show this help and exit 0 (no GUI)\n"
      "  --version              print app name + version and exit 0\n"
      "  --theme <name>         color theme (bare --theme lists themes, exit 0)\n"
      "  --theme=<name>         same; QUORVEL_THEME env fallback, CLI wins\n"
      "  --geometry WxH         window size, 200x150..7680x4320\n"
      "  --fullscreen           fullscreen window\n"
      "  --screenshot FILE.png  capture own window after settle, then exit\n"
      "  --verbose / --quiet    log verbosity\n"
      "  --render-mode MODE     immediate|dirty|retained (default retained;\n"
      "                         QUORVEL_RENDER_MODE env fallback)\n"
      "  --prerender            retained + warm caches on first frame\n";
  if (log_fields.empty()) {
    u +=
        "  --logging/--interval   not supported by this app: one-shot file/content\n"
        "operation, no sampled state (see README)\n";
  } else {
    u += "  --logging FILE.csv     CSV log (append; header timestamp,app,event";
    for (const std::string& f : log_fields) u += "," + f;
    u +=
        ")\n"
        "  --interval SECONDS     logging sample interval (default 5, must be > 0)\n";
  }
  return u;
}

inline void qv_print_theme_list(FILE* to) {
  std::fprintf(to, "Available themes (--theme <name> or QUORVEL_THEME=<name>):\n");
  for (const QvTheme& t : kQvThemes)
    std::fprintf(to, "  %-20s %s (%s)\n", t.key, t.description, t.dark ? "dark" : "light");
}

namespace qv_detail {

inline bool starts_with(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// True when arg is exactly `name` or begins with `name=`.
inline bool is_option(const char* arg, const char* name) {
  size_t n = std::strlen(name);
  return std::strncmp(arg, name, n) == 0 && (arg[n] == '\0' || arg[n] == '=');
}

// The value of an option: after the first '=', else the next argument (consumed).
inline bool take_value(int argc, char** argv, int& i, std::string& value) {
  if (const char* eq = std::strchr(argv[i], '=')) {
    value = eq + 1;
    return true;
  }
  if (i + 1 >= argc) return false;
  value = argv[++i];
  return true;
}

inline bool select_theme(const std::string& name, QvOptions& out) {
  out.theme = qv_find_theme(name.c_str());
  if (!out.theme) {
    std::fprintf(stderr, "error: unknown theme '%s'\n", name.c_str());
    qv_print_theme_list(stderr);
    return false;
  }
  qv_theme_active_ref() = out.theme;
  return true;
}

inline bool app_option_matches(const char* arg, const std::vector<std::string>& app_options) {
  for (const std::string& o : app_options) {
    if (!o.empty() && o.back() == '=' ? starts_with(arg, o.c_str()) : o == arg) return true;
  }
  return false;
}

}  // namespace qv_detail

// Returns 0 to go on, 1 when help, version or the theme list was printed, 2 after an error.
inline int qv_options_parse(int argc, char** argv, const char* app, const char* version,
                            const char* app_options_text,
                            const std::vector<std::string>& app_options,
                            const std::vector<std::string>& log_fields, QvOptions& out) {
  using namespace qv_detail;
  out.app = app;
  out.log_fields = log_fields;
  auto fail = [&](const std::string& message) {
    std::fprintf(stderr, "error: %s\n%s", message.c_str(),
                 qv_options_usage(app, app_options_text, log_fields).c_str());
    return 2;
  };

  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    std::string value;
    if (std::strcmp(arg, "--logic") == 0) {
      for (; i < argc; ++i) out.rest.push_back(argv[i]);
      break;
    } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::printf("%s", qv_options_usage(app, app_options_text, log_fields).c_str());
      return 1;
    } else if (std::strcmp(arg, "--version") == 0) {
      std::printf("%s %s\n", app, version);
      return 1;
    } else if (is_option(arg, "--theme")) {
      if (arg[7] == '=') {
        value = arg + 8;
      } else if (i + 1 >= argc || starts_with(argv[i + 1], "--")) {
        qv_print_theme_list(stdout);
        return 1;
      } else {
        value = argv[++i];
      }
      if (!select_theme(value, out)) return 2;
    } else if (is_option(arg, "--geometry")) {
      if (!take_value(argc, argv, i, value)) return fail("--geometry needs WxH");
      int w = 0, h = 0;
      char trailing = 0;
      if (std::sscanf(value.c_str(), "%dx%d%c", &w, &h, &trailing) != 2 || w < 200 || w > 7680 ||
          h < 150 || h > 4320)
        return fail("invalid --geometry '" + value + "' (want WxH, 200x150..7680x4320)");
      out.width = w;
      out.height = h;
    } else if (std::strcmp(arg, "--fullscreen") == 0) {
      out.fullscreen = true;
    } else if (is_option(arg, "--screenshot")) {
      if (!take_value(argc, argv, i, value) || value.empty())
        return fail("--screenshot needs a file");
      out.screenshot = value;
    } else if (std::strcmp(arg, "--verbose") == 0) {
      out.verbosity = 1;
    } else if (std::strcmp(arg, "--quiet") == 0) {
      out.verbosity = -1;
    } else if (is_option(arg, "--logging")) {
      if (log_fields.empty()) return fail("--logging not supported by this app");
      if (!take_value(argc, argv, i, value) || value.empty())
        return fail("--logging needs a file");
      out.logging = value;
    } else if (is_option(arg, "--interval")) {
      if (log_fields.empty())
        return fail("--interval not supported by this app (logging is N/A, see README)");
      if (!take_value(argc, argv, i, value)) return fail("--interval needs seconds");
      char* end = nullptr;
      out.interval = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !(out.interval > 0))
        return fail("invalid --interval '" + value + "' (must be a number > 0)");
    } else if (std::strcmp(arg, "--prerender") == 0) {
      out.prerender = true;
    } else if (is_option(arg, "--render-mode")) {
      if (!take_value(argc, argv, i, value) || value.empty())
        return fail("--render-mode needs immediate|dirty|retained");
      if (value != "immediate" && value != "dirty" && value != "retained" && value != "prerender")
        return fail("invalid --render-mode '" + value + "' (want immediate|dirty|retained)");
      out.render_mode = value;
    } else if (starts_with(arg, "--")) {
      if (!app_option_matches(arg, app_options)) return fail(std::string("unknown option ") + arg);
      out.rest.push_back(arg);
    } else {
      out.rest.push_back(arg);
    }
  }

  if (!out.theme) {
    const char* env = std::getenv("QUORVEL_THEME");
    if (env && *env && !select_theme(env, out)) return 2;
  }
  if (out.prerender || out.render_mode == "prerender")
    xf::render_mode_state() = xf::kRenderRetained;
  else if (!out.render_mode.empty())
    xf::render_mode_state() = xf::render_mode_from_word(out.render_mode.c_str());
  qv_apply_design(out.theme);
  return 0;
}
