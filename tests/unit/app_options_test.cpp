// vramtally's own options: every value, every refusal, and the defaults that depend on the mode.
#include <gtest/gtest.h>

#include "app_options.h"

namespace {

struct Case {
  std::vector<std::string> rest;
  bool ok;
  const char* error;  // the sentence, when refused
};

TEST(AppOptions, AcceptsEachOptionAndRefusesBadValuesWithTheRange) {
  const Case cases[] = {
      {{}, true, ""},
      {{"--once", "--json", "--top", "25"}, true, ""},
      {{"--top=1"}, true, ""},
      {{"--top", "0"}, false, "invalid --top '0' (want a whole number, 1..100000)"},
      {{"--top", "100001"}, false, "invalid --top '100001' (want a whole number, 1..100000)"},
      {{"--top", "5x"}, false, "invalid --top '5x' (want a whole number, 1..100000)"},
      {{"--top", "-3"}, false, "invalid --top '-3' (want a whole number, 1..100000)"},
      {{"--top"}, false, "--top needs a number"},
      {{"--refresh", "0.5"}, true, ""},
      {{"--refresh=3600"}, true, ""},
      {{"--refresh", "0.49"}, false, "invalid --refresh '0.49' (want seconds, 0.5..3600, or 0)"},
      {{"--refresh", "3600.1"},
       false,
       "invalid --refresh '3600.1' (want seconds, 0.5..3600, or 0)"},
      {{"--refresh", "1e1"}, false, "invalid --refresh '1e1' (want seconds, 0.5..3600, or 0)"},
      {{"--refresh", "inf"}, false, "invalid --refresh 'inf' (want seconds, 0.5..3600, or 0)"},
      {{"--refresh", "0x10"}, false, "invalid --refresh '0x10' (want seconds, 0.5..3600, or 0)"},
      {{"--refresh="}, false, "--refresh needs seconds"},
      {{"--refresh", "0"}, true, ""},
      {{"--refresh=0.0"}, true, ""},
      {{"--headless", "--refresh", "0"},
       false,
       "--headless needs --refresh of 0.5..3600 seconds (0 is for the window)"},
      {{"--metrics"}, false, "--metrics needs a file"},
      {{"--procfs", "/proc", "--sysfs=/sys"}, true, ""},
      // A tree that is not there is a mistake, not a machine without GPUs.
      {{"--procfs", "/nonexistent/proc"},
       false,
       "--procfs '/nonexistent/proc' is missing, not a directory"},
      {{"--sysfs", "/proc/self/stat"},
       false,
       "--sysfs '/proc/self/stat' is a regular file, not a directory"},
      {{"--rootfs", "/nonexistent/root"},
       false,
       "--rootfs '/nonexistent/root' is missing, not a directory"},
      {{"--wide", "--once"}, true, ""},
      // --logic ends the options: what follows is handed on unread.
      {{"--once", "--logic", "--headless", "--top", "0"}, true, ""},
      {{"--once", "--headless"}, false, "--once and --headless cannot be combined"},
      {{"--once", "--refresh", "2"}, false, "--refresh has no meaning with --once"},
      {{"stray", "--once"}, true, ""},  // a bare word is ignored, as always
      {{"--tui", "--refresh", "5", "--top", "3", "--metrics", "m.prom"}, true, ""},
      {{"--tui", "--once"}, false, "--tui and --once cannot be combined"},
      {{"--headless", "--tui"}, false, "--tui and --headless cannot be combined"},
      {{"--tui", "--listen", "9100"}, false, "--tui and --listen cannot be combined"},
      {{"--tui", "--json"},
       false,
       "--json prints on standard output, where --tui draws: use --once or --headless"},
      {{"--headless", "--record", "r.db", "--record-keep", "1h30m"}, true, ""},
      {{"--record-keep", "7d"}, false, "--record-keep needs --record"},
      {{"--record", "r.db", "--record-keep", "7x"},
       false,
       "invalid --record-keep: cannot read '7x' as a duration (such as 7d, 12h, 90m, 30s or "
       "1h30m)"},
      {{"--replay", "r.db", "--tui", "--at", "-2h"}, true, ""},
      {{"--replay", "r.db", "--between", "03:00", "03:30", "--group-by", "user"}, true, ""},
      {{"--between", "03:00", "03:30"}, false, "--between needs --replay"},
      {{"--replay", "r.db", "--between", "03:00"}, false, "--between needs two times"},
      {{"--replay", "r.db", "--between", "03:30", "2020-01-01T00:00Z"},
       false,
       "invalid --between: its second time is before its first"},
      {{"--at", "now"}, false, "--at needs --replay"},
      {{"--replay", "r.db", "--at", "now", "--between", "-1h", "now"},
       false,
       "--at and --between cannot be combined"},
      {{"--replay", "r.db", "--record", "s.db"},
       false,
       "--record takes the machine's snapshots; it cannot record a --replay"},
      {{"--replay", "r.db", "--listen", "9100"},
       false,
       "--replay shows a recording in the window, --tui or --once; it cannot be combined with "
       "--listen"},
      {{"--replay", "r.db", "--once", "--metrics", "m.prom"},
       false,
       "--metrics writes the machine's figures; it cannot be combined with --replay"},
      {{"--replay", "r.db", "--tui", "--between", "-1h", "now"},
       false,
       "--between prints its answer; it cannot be combined with --tui"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.rest) joined += a + " ";
    SCOPED_TRACE(joined);
    AppOptions out;
    std::string error;
    EXPECT_EQ(parse_app_options(c.rest, out, error), c.ok);
    EXPECT_EQ(error, c.error);
  }
}

// The fleet's options: each needs --prometheus, credentials come in pairs from files that are
// there, and what tells of this machine cannot come with them.
TEST(AppOptions, PrometheusOptionsAndTheirRules) {
  const std::string url = "http://127.0.0.1:9090";
  const Case cases[] = {
      {{"--prometheus", url, "--once"}, true, ""},
      {{"--prometheus", url, "--prometheus-user", "alice", "--prometheus-password-file",
        "/proc/self/status", "--prometheus-ca", "/proc/self/status", "--prometheus-header",
        "X-Scope-OrgID: a", "--prometheus-header", "X-Other: b", "--prometheus-timeout", "0.5"},
       true,
       ""},
      {{"--prometheus-user", "alice"}, false, "the --prometheus-... options need --prometheus URL"},
      {{"--prometheus", url, "--prometheus-user", "alice"},
       false,
       "--prometheus-user and --prometheus-password-file go together"},
      {{"--prometheus", url, "--prometheus-bearer-file", "/proc/self/status", "--prometheus-user",
        "a", "--prometheus-password-file", "/proc/self/status"},
       false,
       "--prometheus-bearer-file and --prometheus-user cannot be combined: choose one"},
      {{"--prometheus", url, "--prometheus-bearer-file", "/nonexistent/token"},
       false,
       "--prometheus-bearer-file '/nonexistent/token' is missing, not a file"},
      {{"--prometheus", url, "--prometheus-ca", "/proc"},
       false,
       "--prometheus-ca '/proc' is a directory, not a file"},
      {{"--prometheus", url, "--prometheus-timeout", "0"},
       false,
       "invalid --prometheus-timeout '0' (want seconds, 0.1..300)"},
      // A line break would send a header of the value's making.
      {{"--prometheus", url, "--prometheus-header", "X-A: 1\nX-B: 2"},
       false,
       "invalid --prometheus-header 'X-A: 1?X-B: 2' (want 'Name: value')"},
      {{"--prometheus", url, "--listen", ":9100"},
       false,
       "--listen tells of this machine; it cannot be combined with --prometheus"},
      {{"--prometheus", url, "--metrics", "m.prom"},
       false,
       "--metrics tells of this machine; it cannot be combined with --prometheus"},
      {{"--prometheus", "localhost:9090"},
       false,
       "invalid --prometheus 'localhost:9090': want http:// or https://"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.rest) joined += a + " ";
    SCOPED_TRACE(joined);
    AppOptions out;
    std::string error;
    EXPECT_EQ(parse_app_options(c.rest, out, error), c.ok);
    EXPECT_EQ(error, c.error);
  }
  AppOptions out;
  std::string error;
  ASSERT_TRUE(parse_app_options(
      {"--prometheus", url, "--prometheus-header", "A: 1", "--prometheus-header", "B: 2"}, out,
      error));
  EXPECT_EQ(out.prometheus.headers, (std::vector<std::string>{"A: 1", "B: 2"}));
  EXPECT_EQ(out.prometheus.timeout_seconds, 5);
}

TEST(AppOptions, ValuesAndModeDefaults) {
  AppOptions window, headless, given;
  std::string error;
  ASSERT_TRUE(parse_app_options(
      {"--top", "25", "--procfs", "/proc/self", "--sysfs=/dev", "--metrics", "m.prom"}, window,
      error))
      << error;
  EXPECT_EQ(window.top, 25);
  EXPECT_EQ(window.refresh, 2);  // the window takes a snapshot every 2 s by itself
  EXPECT_EQ(window.paths.procfs, "/proc/self");
  EXPECT_EQ(window.paths.sysfs, "/dev");
  EXPECT_EQ(window.metrics, "m.prom");
  ASSERT_TRUE(parse_app_options({"--headless"}, headless, error));
  EXPECT_EQ(headless.refresh, 15);
  ASSERT_TRUE(parse_app_options({"--headless", "--refresh", "0.5"}, given, error));
  EXPECT_EQ(given.refresh, 0.5);
  AppOptions off;
  ASSERT_TRUE(parse_app_options({"--refresh", "0"}, off, error));
  EXPECT_EQ(off.refresh, 0);
  AppOptions defaults;
  EXPECT_EQ(defaults.paths.procfs, "/proc");
  EXPECT_EQ(defaults.paths.sysfs, "/sys");
  EXPECT_EQ(defaults.top, 10);
}

}  // namespace
