#include "app_options.h"

#include <algorithm>
#include <cstdlib>

#include <quorvel/os.h>

#include "output/metrics.h"
#include "record/time_text.h"

namespace {

constexpr long kTopLimit = 100000;
constexpr double kRefreshMin = 0.5;
constexpr double kRefreshMax = 3600;
constexpr double kHeadlessRefresh = 15;
constexpr double kListenRefreshMin = 1;

bool parse_count(const std::string& text, long& value) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  value = std::strtol(text.c_str(), nullptr, 10);
  return true;
}

// What parsing has seen besides the values, for the rules between options.
struct ParseState {
  AppOptions& out;
  bool refresh_given = false;
  bool fleet_options_given = false;  // an option of --prometheus's
  bool keep_given = false;
};

// One option: its name, its value as the help shows it and as messages call it (null: a flag),
// its help line, and how a value is taken (false with a sentence in `error`).
struct OptionRow {
  const char* name;
  const char* placeholder;
  const char* value_word;
  const char* help;
  bool (*apply)(ParseState& state, const std::string& value, std::string& error);
  bool two_values = false;  // the value is the next two arguments, joined by a line feed
};

bool refuse(std::string& error, const std::string& sentence) {
  error = sentence;
  return false;
}

// A tree to read the machine from must be there: a mistyped one is no machine without GPUs.
bool take_directory(const char* option, const std::string& value, std::string& to,
                    std::string& error) {
  const qv_os::FileKind kind = qv_os::file_kind(value);
  if (kind != qv_os::FileKind::directory)
    return refuse(error,
                  std::string(option) + " '" + value + "' is " +
                      (kind == qv_os::FileKind::missing ? "missing" : qv_os::kind_name(kind)) +
                      ", not a directory");
  to = value;
  return true;
}

// A file the run reads later must be there now: a mistyped one is said at the start.
bool take_readable(const char* option, const std::string& value, std::string& to,
                   std::string& error) {
  const qv_os::FileKind kind = qv_os::file_kind(value);
  if (kind != qv_os::FileKind::regular)
    return refuse(error,
                  std::string(option) + " '" + value + "' is " +
                      (kind == qv_os::FileKind::missing ? "missing" : qv_os::kind_name(kind)) +
                      ", not a file");
  to = value;
  return true;
}

const OptionRow kOptions[] = {
    {"--once", nullptr, nullptr, "one snapshot on standard output, no window (no display needed)",
     [](ParseState& s, const std::string&, std::string&) { return s.out.once = true; }},
    {"--headless", nullptr, nullptr, "no window: a snapshot every --refresh seconds until stopped",
     [](ParseState& s, const std::string&, std::string&) { return s.out.headless = true; }},
    {"--tui", nullptr, nullptr,
     "the interactive interface in this terminal (the default\n"
     "                         without a display)",
     [](ParseState& s, const std::string&, std::string&) { return s.out.tui = true; }},
    {"--json", nullptr, nullptr, "print each snapshot as one JSON document a line",
     [](ParseState& s, const std::string&, std::string&) { return s.out.json = true; }},
    {"--wide", nullptr, nullptr, "the printed table with USER, GPU and TYPE too",
     [](ParseState& s, const std::string&, std::string&) { return s.out.wide = true; }},
    {"--top", "N", "a number", "rows shown (1..100000, default 10)",
     [](ParseState& s, const std::string& v, std::string& error) {
       if (!parse_count(v, s.out.top) || s.out.top < 1 || s.out.top > kTopLimit)
         return refuse(error, "invalid --top '" + v + "' (want a whole number, 1..100000)");
       return true;
     }},
    {"--refresh", "SECONDS", "seconds",
     "take a snapshot every SECONDS (0.5..3600; window: 2, 0 for\n"
     "                         only on request; --headless: 15)",
     [](ParseState& s, const std::string& v, std::string& error) {
       if (!parse_decimal(v, s.out.refresh) ||
           (s.out.refresh != 0 && (s.out.refresh < kRefreshMin || s.out.refresh > kRefreshMax)))
         return refuse(error, "invalid --refresh '" + v + "' (want seconds, 0.5..3600, or 0)");
       return s.refresh_given = true;
     }},
    {"--listen", "ADDR:PORT", "an address",
     "serve the metrics over HTTP (Linux; implies --headless;\n"
     "                         :PORT for every address, default port 10742)",
     [](ParseState& s, const std::string& v, std::string&) {
       s.out.listen = v;
       return true;
     }},
    {"--metrics", "FILE.prom", "a file", "write Prometheus metrics after each snapshot",
     [](ParseState& s, const std::string& v, std::string&) {
       s.out.metrics = v;
       return true;
     }},
    {"--metrics-pids", nullptr, nullptr,
     "the metrics with a series per process (a pid label), not per\n"
     "                         workload",
     [](ParseState& s, const std::string&, std::string&) { return s.out.series.pids = true; }},
    {"--metrics-engines", nullptr, nullptr,
     "the processes' GPU utilisation per engine in the metrics,\n"
     "                         not only the busiest",
     [](ParseState& s, const std::string&, std::string&) { return s.out.series.engines = true; }},
    {"--node-name", "NAME", "a name", "the node label of every metric (default: $NODE_NAME)",
     [](ParseState& s, const std::string& v, std::string&) {
       s.out.series.node = v;
       return true;
     }},
    {"--group-by", "KEY", "user, container, command, namespace or node",
     "one row per user, container (a pod) or command; per\n"
     "                         namespace, or node with --prometheus",
     [](ParseState& s, const std::string& v, std::string& error) {
       if (!parse_group_key(v, s.out.group) || s.out.group == GroupKey::none)
         return refuse(error, "invalid --group-by '" + v +
                                  "' (want user, container, command, namespace or node)");
       return true;
     }},
    {"--filter", "TEXT", "a text",
     "only processes whose name, command, user or container\n"
     "                         holds TEXT (any case)",
     [](ParseState& s, const std::string& v, std::string&) {
       s.out.filter = v;
       return true;
     }},
    {"--procfs", "DIR", "a directory", "the proc file system to read (default /proc)",
     [](ParseState& s, const std::string& v, std::string& error) {
       return take_directory("--procfs", v, s.out.paths.procfs, error);
     }},
    {"--sysfs", "DIR", "a directory", "the sys file system to read (default /sys)",
     [](ParseState& s, const std::string& v, std::string& error) {
       return take_directory("--sysfs", v, s.out.paths.sysfs, error);
     }},
    {"--debugfs", "DIR", "a directory",
     "the debug file system, for the GPUs' client lists\n"
     "                         (default: SYSFS/kernel/debug)",
     [](ParseState& s, const std::string& v, std::string& error) {
       return take_directory("--debugfs", v, s.out.paths.debugfs, error);
     }},
    {"--rootfs", "DIR", "a directory", "the node's files that name containers and pods (default /)",
     [](ParseState& s, const std::string& v, std::string& error) {
       return take_directory("--rootfs", v, s.out.paths.rootfs, error);
     }},
    {"--prometheus", "URL", "a URL",
     "show the fleet a Prometheus server scrapes (vramtally\n"
     "                         --listen on each machine) in place of this one",
     [](ParseState& s, const std::string& v, std::string& error) {
       if (!kFleetSupported)
         return refuse(error, "the fleet view (--prometheus) is Linux-only in this release");
       if (!check_prometheus_url(v, error)) return false;
       s.out.prometheus.url = v;
       return true;
     }},
    {"--prometheus-bearer-file", "FILE", "a file", "the server's bearer token, read from FILE",
     [](ParseState& s, const std::string& v, std::string& error) {
       s.fleet_options_given = true;
       return take_readable("--prometheus-bearer-file", v, s.out.prometheus.bearer_file, error);
     }},
    {"--prometheus-user", "USER", "a user name",
     "basic authentication as USER, with the password file",
     [](ParseState& s, const std::string& v, std::string&) {
       s.fleet_options_given = true;
       s.out.prometheus.user = v;
       return true;
     }},
    {"--prometheus-password-file", "FILE", "a file", "the basic authentication's password",
     [](ParseState& s, const std::string& v, std::string& error) {
       s.fleet_options_given = true;
       return take_readable("--prometheus-password-file", v, s.out.prometheus.password_file, error);
     }},
    {"--prometheus-ca", "FILE", "a file", "the CA certificates to verify the server with",
     [](ParseState& s, const std::string& v, std::string& error) {
       s.fleet_options_given = true;
       return take_readable("--prometheus-ca", v, s.out.prometheus.ca_file, error);
     }},
    {"--prometheus-header", "'NAME: VALUE'", "a header",
     "send this header too (repeatable; a tenant's, say)",
     [](ParseState& s, const std::string& v, std::string& error) {
       s.fleet_options_given = true;
       if (!check_prometheus_header(v, error)) return false;
       s.out.prometheus.headers.push_back(v);
       return true;
     }},
    {"--prometheus-timeout", "SECONDS", "seconds", "the time each request may take (default 5)",
     [](ParseState& s, const std::string& v, std::string& error) {
       s.fleet_options_given = true;
       double& t = s.out.prometheus.timeout_seconds;
       if (!parse_decimal(v, t) || t < 0.1 || t > 300)
         return refuse(error, "invalid --prometheus-timeout '" + v + "' (want seconds, 0.1..300)");
       return true;
     }},
    {"--record", "FILE.db", "a file",
     "append every snapshot to a SQLite recording (Linux; any\n"
     "                         mode but --replay)",
     [](ParseState& s, const std::string& v, std::string&) {
       s.out.record = v;
       return true;
     }},
    {"--record-keep", "DURATION", "a duration",
     "drop recorded snapshots older than DURATION (default 7d;\n"
     "                         30s, 90m, 12h, 7d, 1h30m)",
     [](ParseState& s, const std::string& v, std::string& error) {
       if (!parse_duration(v, s.out.record_keep, error))
         return refuse(error, "invalid --record-keep: " + error);
       return s.keep_given = true;
     }},
    {"--replay", "FILE.db", "a file", "show a recording in the window or --tui, or with --once",
     [](ParseState& s, const std::string& v, std::string&) {
       s.out.replay = v;
       return true;
     }},
    {"--at", "TIME", "a time",
     "the moment of the recording to show (2027-01-05T03:12,\n"
     "                         03:12 today, -2h; default its last)",
     [](ParseState& s, const std::string& v, std::string& error) {
       if (!parse_time(v, qv_os::wall_seconds(), s.out.at, error))
         return refuse(error, "invalid --at: " + error);
       return s.out.at_given = true;
     }},
    {"--between", "A B", "two times",
     "print each process's (or group's) peak between two\n"
     "                         times of the recording, and when",
     [](ParseState& s, const std::string& v, std::string& error) {
       const size_t split = v.find('\n');
       const double now = qv_os::wall_seconds();
       if (!parse_time(v.substr(0, split), now, s.out.between_from, error) ||
           !parse_time(v.substr(split + 1), now, s.out.between_to, error))
         return refuse(error, "invalid --between: " + error);
       if (s.out.between_to < s.out.between_from)
         return refuse(error, "invalid --between: its second time is before its first");
       return s.out.between = true;
     },
     true},
};

// What --record and --replay can be combined with. --between prints, as --once does.
bool replay_rules(ParseState& state, std::string& error) {
  AppOptions& out = state.out;
  if (state.keep_given && out.record.empty()) return refuse(error, "--record-keep needs --record");
  if (!out.prometheus.url.empty() && (!out.record.empty() || !out.replay.empty()))
    return refuse(error, std::string(out.record.empty() ? "--replay" : "--record") +
                             " is of this machine's snapshots; it cannot be combined with "
                             "--prometheus");
  if ((out.at_given || out.between) && out.replay.empty())
    return refuse(error, std::string(out.between ? "--between" : "--at") + " needs --replay");
  if (out.replay.empty()) return true;
  if (!out.record.empty())
    return refuse(error, "--record takes the machine's snapshots; it cannot record a --replay");
  if (out.headless)
    return refuse(error, std::string("--replay shows a recording in the window, --tui or --once; "
                                     "it cannot be combined with ") +
                             (out.listen.empty() ? "--headless" : "--listen"));
  if (!out.metrics.empty())
    return refuse(error,
                  "--metrics writes the machine's figures; it cannot be combined with "
                  "--replay");
  if (out.at_given && out.between) return refuse(error, "--at and --between cannot be combined");
  if (out.between) {
    if (out.tui)
      return refuse(error, "--between prints its answer; it cannot be combined with --tui");
    out.once = true;
  }
  return true;
}

}  // namespace

const std::string& app_options_help() {
  static const std::string help = [] {
    std::string text = "app options:";
    for (const OptionRow& row : kOptions) {
      std::string name = row.placeholder ? std::string(row.name) + " " + row.placeholder : row.name;
      // A long name takes its line, its help the next one, in the column of the others.
      name = name.size() > 22 ? name + "\n" + std::string(25, ' ')
                              : name + std::string(23 - name.size(), ' ');
      text += "\n  " + name + row.help;
    }
    return text;
  }();
  return help;
}

const std::vector<std::string>& app_option_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> list;
    for (const OptionRow& row : kOptions) {
      list.push_back(row.name);
      if (row.value_word) list.push_back(std::string(row.name) + "=");
    }
    return list;
  }();
  return names;
}

bool parse_decimal(const std::string& text, double& value) {
  int digits = 0, points = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9')
      ++digits;
    else if (c == '.' && points == 0)
      ++points;
    else
      return false;
  }
  if (digits == 0 || text.size() > 32) return false;
  value = std::strtod(text.c_str(), nullptr);
  return true;
}

bool parse_app_options(const std::vector<std::string>& rest, AppOptions& out, std::string& error) {
  ParseState state{out};
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& arg = rest[i];
    if (arg == "--logic") break;  // it and all that follow are handed on unread
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const OptionRow* row = nullptr;
    for (const OptionRow& r : kOptions)
      if (r.value_word ? name == r.name : arg == r.name) row = &r;
    if (!row) continue;  // other arguments are accepted and ignored, as they always were
    std::string value;
    if (row->value_word) {
      if (eq != std::string::npos)
        value = arg.substr(eq + 1);
      else if (i + 1 < rest.size())
        value = rest[++i];
      if (value.empty()) return refuse(error, name + " needs " + row->value_word);
      if (row->two_values) {
        if (i + 1 >= rest.size() || rest[i + 1].empty())
          return refuse(error, name + " needs " + row->value_word);
        value += '\n' + rest[++i];
      }
    }
    if (!row->apply(state, value, error)) return false;
  }
  if (!out.listen.empty()) {
    if (out.once)
      return refuse(error, "--listen serves until stopped; it cannot be combined with --once");
    if (state.refresh_given && out.refresh < kListenRefreshMin)
      return refuse(error, "--refresh must be at least 1 second with --listen");
    out.headless = true;
  }
  if (out.group == GroupKey::node && out.prometheus.url.empty())
    return refuse(error, "--group-by node needs --prometheus: this machine is one node");
  if (!out.prometheus.url.empty() || state.fleet_options_given) {
    const PrometheusOptions& p = out.prometheus;
    if (p.url.empty()) return refuse(error, "the --prometheus-... options need --prometheus URL");
    if (!out.listen.empty() || !out.metrics.empty())
      return refuse(error, std::string(out.listen.empty() ? "--metrics" : "--listen") +
                               " tells of this machine; it cannot be combined with --prometheus");
    if (p.user.empty() != p.password_file.empty())
      return refuse(error, "--prometheus-user and --prometheus-password-file go together");
    if (!p.user.empty() && !p.bearer_file.empty())
      return refuse(
          error, "--prometheus-bearer-file and --prometheus-user cannot be combined: choose one");
  }
  if (!replay_rules(state, error)) return false;
  if (out.once && out.headless) return refuse(error, "--once and --headless cannot be combined");
  if (out.tui && (out.once || out.headless)) {
    const char* other = out.once ? "--once" : (out.listen.empty() ? "--headless" : "--listen");
    return refuse(error, std::string("--tui and ") + other + " cannot be combined");
  }
  if (out.tui && out.json)
    return refuse(error,
                  "--json prints on standard output, where --tui draws: use --once or --headless");
  if (out.once && state.refresh_given) return refuse(error, "--refresh has no meaning with --once");
  if (out.headless && !state.refresh_given) out.refresh = kHeadlessRefresh;
  if (out.headless && out.refresh == 0)
    return refuse(error, "--headless needs --refresh of 0.5..3600 seconds (0 is for the window)");
  out.series.node = metrics_node_name(out.series.node);
  return true;
}
