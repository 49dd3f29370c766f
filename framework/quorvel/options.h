// The command line every Quorvel application shares, and the render mode.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "os.h"
#include "scale.h"
#include "themes.h"

struct QvOptions {
  const QvTheme* theme = nullptr;
  int width = 0;
  int height = 0;
  bool fullscreen = false;
  double scale = 0;  // --scale; 0: from QUORVEL_SCALE or the screen (xf::scale_init)
  std::string screenshot;
  int verbosity = 0;
  std::string logging;
  double interval = 5.0;
  std::string render_mode;
  bool prerender = false;
  std::vector<std::string> rest;
  std::string proc_root = "/proc";  // where the CSV log counts processes; the application's to set
  // What the application told the parse, for the CSV log's app column and value columns.
  std::string app;
  std::vector<std::string> log_fields;
};

// A value as it may be echoed to a terminal: each control character (below 0x20, 0x7f, and the
// C1 controls 0x80..0x9f, written as UTF-8 or as single bytes) becomes '?'; whole UTF-8
// characters pass unchanged.
inline std::string qv_printable(const std::string& text) {
  std::string shown;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char byte = p[i];
    size_t length = 1;  // of the UTF-8 character that starts here, when it is whole
    if (byte >= 0xc2 && byte <= 0xdf) length = 2;
    if (byte >= 0xe0 && byte <= 0xef) length = 3;
    if (byte >= 0xf0 && byte <= 0xf4) length = 4;
    for (size_t k = 1; k < length; ++k) {
      if (i + k >= n || (p[i + k] & 0xc0) != 0x80) length = 1;
    }
    const bool c1 = (length == 2 && byte == 0xc2 && p[i + 1] <= 0x9f) ||
                    (length == 1 && byte >= 0x80 && byte <= 0x9f);
    if (byte < 0x20 || byte == 0x7f || c1)
      shown += '?';
    else
      shown.append(text, i, length);
    i += length;
  }
  return shown;
}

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

// Digits only, no sign, at most `max`: "1e3", "0x10", " 5" and "5.0" are not sizes.
inline bool parse_size(const char* s, const char* end, int max, int& value) {
  if (s == end) return false;
  long v = 0;
  for (; s < end; ++s) {
    if (*s < '0' || *s > '9') return false;
    v = v * 10 + (*s - '0');
    if (v > max) return false;
  }
  value = int(v);
  return true;
}

inline bool parse_geometry(const std::string& value, int& w, int& h) {
  const size_t x = value.find('x');
  if (x == std::string::npos) return false;
  const char* s = value.c_str();
  return parse_size(s, s + x, 7680, w) && parse_size(s + x + 1, s + value.size(), 4320, h) &&
         w >= 200 && h >= 150;
}

inline constexpr double kMinInterval = 0.1, kMaxInterval = 86400;

// A plain decimal number of seconds ("5", "0.25", ".5"): no sign, exponent, hex, inf or nan.
inline bool parse_interval(const std::string& value, double& seconds) {
  size_t digits = 0, dots = 0;
  for (char c : value) {
    if (c >= '0' && c <= '9')
      ++digits;
    else if (c == '.')
      ++dots;
    else
      return false;
  }
  if (digits == 0 || dots > 1) return false;
  seconds = std::strtod(value.c_str(), nullptr);
  return seconds >= kMinInterval && seconds <= kMaxInterval;
}

inline bool select_theme(const std::string& name, QvOptions& out) {
  out.theme = qv_find_theme(name.c_str());
  if (!out.theme) {
    std::fprintf(stderr, "error: unknown theme '%s'\n", qv_printable(name).c_str());
    qv_print_theme_list(stderr);
    return false;
  }
  return true;
}

inline bool app_option_matches(const char* arg, const std::vector<std::string>& app_options) {
  for (const std::string& o : app_options) {
    if (!o.empty() && o.back() == '=' ? starts_with(arg, o.c_str()) : o == arg) return true;
  }
  return false;
}

}  // namespace qv_detail

// Two spellings of one path ("a/./b" and "a/b"), for files that do not exist yet, compared as
// the platform compares paths: on Windows without regard to case, with either slash.
inline bool qv_same_path(const std::string& a, const std::string& b) {
  std::error_code ec1, ec2;
  const std::filesystem::path pa = std::filesystem::absolute(a, ec1).lexically_normal();
  const std::filesystem::path pb = std::filesystem::absolute(b, ec2).lexically_normal();
  if (ec1 || ec2) return a == b;
  if (!qv_os::kWindows) return pa == pb;
  auto folded = [](const std::filesystem::path& p) {
    std::string text = p.generic_string();
    for (char& c : text) {
      if (c == '\\') c = '/';
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return text;
  };
  return folded(pa) == folded(pb);
}

// One file named by two output options: the same file, or (where either does not exist yet)
// the same path.
inline bool qv_same_output(const std::string& a, const std::string& b) {
  bool both_exist = false;
  const bool same = qv_os::same_existing_file(a, b, both_exist);
  return same || (!both_exist && qv_same_path(a, b));
}

namespace qv_detail {

// The value an application option gives in `rest` (after '=' or as the next argument), for each
// of `names`; pairs of option and file.
inline void app_output_files(const std::vector<std::string>& rest,
                             const std::vector<std::string>& names,
                             std::vector<std::pair<std::string, std::string>>& files) {
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--logic") break;
    for (const std::string& name : names) {
      if (rest[i] == name && i + 1 < rest.size())
        files.emplace_back(name, rest[i + 1]);
      else if (rest[i].compare(0, name.size() + 1, name + "=") == 0)
        files.emplace_back(name, rest[i].substr(name.size() + 1));
    }
  }
}

// Whether the application option `arg` takes the next argument as its value: it is listed both
// as itself and with '='.
inline bool takes_value(const char* arg, const std::vector<std::string>& app_options) {
  const std::string with_value = std::string(arg) + "=";
  return std::find(app_options.begin(), app_options.end(), with_value) != app_options.end();
}

}  // namespace qv_detail

// [SECTION] The common options: one table gives the parse, the help text and the hints for
// mistyped words.
namespace qv_detail {

// What an option's parse may use: the words, the position (moved past a value it takes), the
// record it fills, and the error path (prints the message and the usage, gives 2).
struct CommonParse {
  int argc;
  char** argv;
  int& i;
  QvOptions& out;
  const std::vector<std::string>& log_fields;
  const char* version;
  const std::function<int(const std::string&)>& fail;
  // The option's value after '=' or as the next word; false when there is none.
  bool value(std::string& v) { return take_value(argc, argv, i, v); }
};

struct CommonOption {
  const char* name;
  const char* alias;  // another spelling ("-h"), or null
  bool takes_value;   // "--name=V" and "--name V"; otherwise the word is the name alone
  bool informs;       // 1 from apply means it printed what was asked and the program ends
  // Its lines in the help; null where the help text is made from the log fields.
  const char* help;
  // 0 to go on, 1 to end (informs: printed; else the help is printed), 2 after an error.
  int (*apply)(CommonParse& p, const char* arg);
};

inline std::string logging_help(const std::vector<std::string>& log_fields) {
  if (log_fields.empty())
    return "  --logging/--interval   not supported by this app: one-shot file/content\n"
           "operation, no sampled state (see README)\n";
  std::string u = "  --logging FILE.csv     CSV log (append; header timestamp,app,event";
  for (const std::string& f : log_fields) u += "," + f;
  return u + ")\n  --interval SECONDS     logging sample interval (default 5, 0.1..86400)\n";
}

inline const std::vector<CommonOption>& common_options() {
  static const std::vector<CommonOption> options = {
      {"--help", "-h", false, false,
       "  --help                 show this help and exit 0 (no GUI)\n",
       [](CommonParse&, const char*) { return 1; }},
      {"--version", nullptr, false, true,
       "  --version              print app name + version and exit 0\n",
       [](CommonParse& p, const char*) {
         std::printf("%s %s\n", p.out.app.c_str(), p.version);
         return 1;
       }},
      {"--theme", nullptr, true, true,
       "  --theme <name>         color theme (bare --theme lists themes, exit 0)\n"
       "  --theme=<name>         same; QUORVEL_THEME env fallback, CLI wins\n",
       [](CommonParse& p, const char* arg) {
         std::string name;
         if (arg[7] == '=') {
           name = arg + 8;
         } else if (p.i + 1 >= p.argc || starts_with(p.argv[p.i + 1], "--")) {
           qv_print_theme_list(stdout);
           return 1;
         } else {
           name = p.argv[++p.i];
         }
         return select_theme(name, p.out) ? 0 : 2;
       }},
      {"--geometry", nullptr, true, false,
       "  --geometry WxH         window size, 200x150..7680x4320\n",
       [](CommonParse& p, const char*) {
         std::string v;
         if (!p.value(v)) return p.fail("--geometry needs WxH");
         if (!parse_geometry(v, p.out.width, p.out.height))
           return p.fail("invalid --geometry '" + qv_printable(v) +
                         "' (want WxH, 200x150..7680x4320)");
         return 0;
       }},
      {"--fullscreen", nullptr, false, false, "  --fullscreen           fullscreen window\n",
       [](CommonParse& p, const char*) {
         p.out.fullscreen = true;
         return 0;
       }},
      {"--scale", nullptr, true, false,
       "  --scale F              size of text and controls, 0.5..4 (default from the\n"
       "                         screen's DPI; QUORVEL_SCALE env fallback)\n",
       [](CommonParse& p, const char*) {
         std::string v;
         if (!p.value(v)) return p.fail("--scale needs a factor");
         if (!xf::parse_scale(v.c_str(), p.out.scale))
           return p.fail("invalid --scale '" + qv_printable(v) + "' (want a factor from 0.5 to 4)");
         return 0;
       }},
      {"--screenshot", nullptr, true, false,
       "  --screenshot FILE.png  capture own window after settle, then exit\n",
       [](CommonParse& p, const char*) {
         if (!p.value(p.out.screenshot) || p.out.screenshot.empty())
           return p.fail("--screenshot needs a file");
         return 0;
       }},
      {"--verbose", nullptr, false, false, "  --verbose / --quiet    log verbosity\n",
       [](CommonParse& p, const char*) {
         p.out.verbosity = 1;
         return 0;
       }},
      {"--quiet", nullptr, false, false, "",
       [](CommonParse& p, const char*) {
         p.out.verbosity = -1;
         return 0;
       }},
      {"--render-mode", nullptr, true, false,
       "  --render-mode MODE     immediate|dirty|retained (default retained;\n"
       "                         QUORVEL_RENDER_MODE env fallback)\n",
       [](CommonParse& p, const char*) {
         std::string& v = p.out.render_mode;
         if (!p.value(v) || v.empty())
           return p.fail("--render-mode needs immediate|dirty|retained");
         if (v != "immediate" && v != "dirty" && v != "retained" && v != "prerender")
           return p.fail("invalid --render-mode '" + qv_printable(v) +
                         "' (want immediate|dirty|retained)");
         return 0;
       }},
      {"--prerender", nullptr, false, false,
       "  --prerender            retained + warm caches on first frame\n",
       [](CommonParse& p, const char*) {
         p.out.prerender = true;
         return 0;
       }},
      {"--logging", nullptr, true, false, nullptr,
       [](CommonParse& p, const char*) {
         if (p.log_fields.empty()) return p.fail("--logging not supported by this app");
         if (!p.value(p.out.logging) || p.out.logging.empty())
           return p.fail("--logging needs a file");
         return 0;
       }},
      {"--interval", nullptr, true, false, "",
       [](CommonParse& p, const char*) {
         if (p.log_fields.empty())
           return p.fail("--interval not supported by this app (logging is N/A, see README)");
         std::string v;
         if (!p.value(v)) return p.fail("--interval needs seconds");
         if (!parse_interval(v, p.out.interval))
           return p.fail("invalid --interval '" + qv_printable(v) +
                         "' (want seconds from 0.1 to 86400)");
         return 0;
       }},
  };
  return options;
}

inline const CommonOption* find_common_option(const char* arg) {
  for (const CommonOption& o : common_options()) {
    if (o.takes_value ? is_option(arg, o.name) : std::strcmp(arg, o.name) == 0) return &o;
    if (o.alias && std::strcmp(arg, o.alias) == 0) return &o;
  }
  return nullptr;
}

// A word that looks like a mistyped option: "-once" or "once" for an option "--once".
inline std::string mistyped_option(const char* arg, const std::vector<std::string>& app_options) {
  const std::string word = (arg[0] == '-' ? "-" : "--") + std::string(arg);
  const std::string name = word.substr(0, word.find('='));
  if (name.size() < 3 || name.compare(0, 2, "--") != 0) return "";
  for (const CommonOption& option : common_options())
    if (name == option.name) return name;
  for (const std::string& option : app_options)
    if (name == option || name + "=" == option) return name;
  return "";
}

}  // namespace qv_detail

inline std::string qv_options_usage(const char* app, const char* app_options_text,
                                    const std::vector<std::string>& log_fields) {
  std::string u = std::string("usage: ") + app + " [common options] [app options]\n";
  if (app_options_text && *app_options_text) u += std::string(app_options_text) + "\n";
  u += "common options:\n";
  for (const qv_detail::CommonOption& option : qv_detail::common_options())
    u += option.help ? option.help : qv_detail::logging_help(log_fields);
  return u;
}

// Returns 0 to go on, 1 when help, version or the theme list was printed, 2 after an error.
// `app_output_options` are the application's options that name a file it writes ("--metrics"):
// no two of them, --logging and --screenshot may name one file. A word that looks like a
// mistyped option ("-once", or "once" for --once) is passed on as before, with a warning.
// Only reads: qv_options_apply makes the result take effect.
inline int qv_options_parse(int argc, char** argv, const char* app, const char* version,
                            const char* app_options_text,
                            const std::vector<std::string>& app_options,
                            const std::vector<std::string>& log_fields, QvOptions& out,
                            const std::vector<std::string>& app_output_options = {}) {
  using namespace qv_detail;
  out.app = app;
  out.log_fields = log_fields;
  const std::function<int(const std::string&)> fail = [&](const std::string& message) {
    std::fprintf(stderr, "error: %s\n%s", message.c_str(),
                 qv_options_usage(app, app_options_text, log_fields).c_str());
    return 2;
  };

  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--logic") == 0) {
      for (; i < argc; ++i) out.rest.push_back(argv[i]);
      break;
    } else if (const CommonOption* option = find_common_option(arg)) {
      CommonParse parse{argc, argv, i, out, log_fields, version, fail};
      if (const int result = option->apply(parse, arg)) {
        if (result == 1 && option->informs) return 1;
        if (result == 1)
          std::printf("%s", qv_options_usage(app, app_options_text, log_fields).c_str());
        return result;
      }
    } else if (starts_with(arg, "--")) {
      if (!app_option_matches(arg, app_options)) return fail("unknown option " + qv_printable(arg));
      out.rest.push_back(arg);
      if (takes_value(arg, app_options) && i + 1 < argc) out.rest.push_back(argv[++i]);
    } else {
      const std::string meant = mistyped_option(arg, app_options);
      if (!meant.empty())
        std::fprintf(stderr, "warning: ignoring '%s' (did you mean %s?)\n",
                     qv_printable(arg).c_str(), meant.c_str());
      out.rest.push_back(arg);
    }
  }

  std::vector<std::pair<std::string, std::string>> files;
  if (!out.logging.empty()) files.emplace_back("--logging", out.logging);
  if (!out.screenshot.empty()) files.emplace_back("--screenshot", out.screenshot);
  app_output_files(out.rest, app_output_options, files);
  for (size_t a = 0; a < files.size(); ++a) {
    for (size_t b = a + 1; b < files.size(); ++b) {
      if (files[a].second.empty() || files[b].second.empty()) continue;
      if (qv_same_output(files[a].second, files[b].second))
        return fail(files[a].first + " and " + files[b].first + " name the same file '" +
                    qv_printable(files[b].second) + "'");
    }
  }
  if (!out.theme) {
    const char* env = std::getenv("QUORVEL_THEME");
    if (env && *env && !select_theme(env, out)) return 2;
  }
  return 0;
}

// Makes the parsed options the process's look: the active theme, its design record and the
// render mode (left as the environment set it when the command line names none).
inline void qv_options_apply(const QvOptions& options) {
  qv_theme_active_ref() = options.theme;
  if (options.prerender || options.render_mode == "prerender")
    xf::render_mode_state() = xf::kRenderRetained;
  else if (!options.render_mode.empty())
    xf::render_mode_state() = xf::render_mode_from_word(options.render_mode.c_str());
  qv_apply_design(options.theme);
}
