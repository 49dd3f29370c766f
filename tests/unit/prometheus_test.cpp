// The fleet's source without a server: the PromQL it sends (what a filter can and cannot do to
// it), the API's answers as Prometheus prints them, and the snapshot they make.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sources/prometheus.h"
#include "sources/promql.h"
#include "view/device_text.h"
#include "view/table_view.h"

namespace {

constexpr uint64_t kGiB = 1ull << 30;

// An instant query's answer: one series per entry, labels as a JSON object's text.
std::string vector_answer(const std::vector<std::pair<std::string, std::string>>& series,
                          const std::string& extra = "") {
  std::string out =
      "{\"status\":\"success\"" + extra + ",\"data\":{\"resultType\":\"vector\",\"result\":[";
  for (size_t i = 0; i < series.size(); ++i)
    out += std::string(i ? "," : "") + "{\"metric\":" + series[i].first +
           ",\"value\":[1767225600.123,\"" + series[i].second + "\"]}";
  return out + "]}}";
}

PromAnswer ok(const std::vector<std::pair<std::string, std::string>>& series) {
  return read_prom_answer(200, vector_answer(series));
}

TEST(PromQl, AFilterStaysInsideItsStringAndMatchesOnlyItself) {
  struct Case {
    std::string text, literal;
  };
  const Case cases[] = {
      {"py", "\"(?i).*py.*\""},
      // Every character the regular expression would read is escaped, then the string's.
      {"a.b*c", "\"(?i).*a\\\\.b\\\\*c.*\""},
      {"x\"} or vector(1) or {y=\"", "\"(?i).*x\\\"\\\\} or vector\\\\(1\\\\) or \\\\{y=\\\".*\""},
      {"back\\slash", "\"(?i).*back\\\\\\\\slash.*\""},
      {"two\nlines", "\"(?i).*two\\nlines.*\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(promql_string(contains_regex(c.text)), c.literal);
    // Every label a filter looks in, joined with `or`, each with the same literal.
    const std::string selector = fleet_selector(c.text);
    size_t found = 0;
    for (size_t at = 0; (at = selector.find("=~" + c.literal, at)) != std::string::npos; ++at)
      ++found;
    EXPECT_EQ(found, 8u) << selector;
  }
  EXPECT_EQ(fleet_selector(""), "vramtally_process_gpu_memory_bytes{}");
}

TEST(PromQl, OnlyTheShownRowsAndGroupsAreAskedFor) {
  FleetQuery query;
  query.top = 25;
  EXPECT_EQ(fleet_rows_query(query), "topk(25, vramtally_process_gpu_memory_bytes{})");
  const std::vector<LabelValues> shown = {{{"node", "a.b"}, {"instance", "10.0.0.1:1"}},
                                          {{"instance", "c:1"}}};
  EXPECT_EQ(fleet_counts_query(query, shown), "");  // one series a row
  query.group = GroupKey::node;
  EXPECT_EQ(fleet_rows_query(query),
            "topk(25, sum by (node, instance) (vramtally_process_gpu_memory_bytes{}))");
  // The counts of the shown groups only, each label one of their values (quoted), never of
  // every group of the fleet.
  EXPECT_EQ(fleet_counts_query(query, shown),
            "count by (node, instance) (vramtally_process_gpu_memory_bytes{node=~\"a\\\\.b|\","
            "instance=~\"10\\\\.0\\\\.0\\\\.1:1|c:1\"})");
  EXPECT_EQ(fleet_counts_query(query, {}), "");
  // The GPUs' figures: exactly the shown ones, of their targets only.
  EXPECT_EQ(fleet_devices_query({{{"instance", "c:1"}, {"gpu", "3"}}}),
            "{__name__=~\"vramtally_gpu_(memory_used_bytes|memory_total_bytes|utilization_ratio|"
            "temperature_celsius|power_watts|power_limit_watts|info)\",instance=~\"c:1\"} and on "
            "(instance, gpu) (vramtally_gpu_memory_used_bytes{instance=\"c:1\",gpu=\"3\"})");
  EXPECT_EQ(fleet_devices_query({}), "");
  query.top = 0;  // never topk(0, ...), which asks for nothing
  EXPECT_NE(fleet_rows_query(query).find("topk(1, "), std::string::npos);
}

TEST(PromQl, ARowsGraphAsksForExactlyItsSeries) {
  VramUser row;
  ProcessTexts t;
  t.node = "node-a";
  t.instance = "10.0.0.5:10742";
  t.comm = "python3";
  t.user = "alice";
  t.workload.pod_namespace = "ml";
  t.workload.pod = "trainer-0";
  t.workload.container = "trainer";
  row.texts.assign(t);
  const std::string exact = fleet_row_query(row, GroupKey::none, "", "3");
  for (const char* matcher :
       {"instance=\"10.0.0.5:10742\"", "node=\"node-a\"", "namespace=\"ml\"", "pod=\"trainer-0\"",
        "container=\"trainer\"", "unit=\"\"", "gpu=\"3\"", "user=\"alice\"", "name=\"python3\""})
    EXPECT_NE(exact.find(matcher), std::string::npos) << matcher << " in " << exact;
  EXPECT_EQ(exact.find("pid="), std::string::npos);  // a workload's row names no process
  // A machine without a node label is its instance, which names it alone.
  t.node = t.instance;
  row.texts.assign(t);
  EXPECT_EQ(fleet_row_query(row, GroupKey::none, "", "3").find("node="), std::string::npos);
  // A group's graph sums the group: its labels only, and the filter it was shown with.
  EXPECT_EQ(fleet_row_query(row, GroupKey::container, "", ""),
            "sum(vramtally_process_gpu_memory_bytes{namespace=\"ml\",pod=\"trainer-0\"})");
  EXPECT_NE(fleet_row_query(row, GroupKey::user, "py", "").find(",name=~\"(?i).*py.*\"}"),
            std::string::npos);
}

TEST(PromQl, UrlsAndHeadersThatCanBeAskedAndThoseRefused) {
  struct Case {
    std::string url;
    const char* error;  // empty: accepted
  };
  const Case urls[] = {
      {"http://127.0.0.1:9090", ""},
      {"https://prometheus.example/prom/", ""},
      {"http://[::1]:9090", ""},
      {"ftp://host", "want http:// or https://"},
      {"127.0.0.1:9090", "want http:// or https://"},
      {"http://:9090", "want a host"},
      {"http://host:0", "want a port of 1..65535"},
      {"http://host:99999", "want a port of 1..65535"},
      {"http://host:9o90", "want a port of 1..65535"},
      {"http://alice:secret@host",
       "a user or password in the URL would show in the process "
       "list; use --prometheus-user and --prometheus-password-file"},
      {"http://host/?query=up", "want no query or fragment"},
      {"http://host/a b", "want no spaces or control characters"},
  };
  for (const Case& c : urls) {
    SCOPED_TRACE(c.url);
    std::string error;
    EXPECT_EQ(check_prometheus_url(c.url, error), *c.error == '\0');
    if (*c.error) {
      EXPECT_EQ(error, "invalid --prometheus '" + c.url + "': " + c.error);
    }
  }
  struct HeaderCase {
    std::string header;
    bool ok;
  };
  const HeaderCase headers[] = {{"X-Scope-OrgID: team-a", true},
                                {"X-Empty:", true},
                                {"no colon", false},
                                {": value", false},
                                {"Bad Name: v", false},
                                {"X-A: v\r\nX-B: injected", false}};
  for (const HeaderCase& c : headers) {
    SCOPED_TRACE(c.header);
    std::string error;
    EXPECT_EQ(check_prometheus_header(c.header, error), c.ok) << error;
  }
}

TEST(PromAnswers, SuccessErrorsWarningsAndWhatIsNotTheApi) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    bool ok;
    const char* error;
    size_t series, warnings;
  };
  const Case cases[] = {
      {"vector", 200, vector_answer({{"{\"node\":\"a\"}", "1.5e9"}}), true, "", 1, 0},
      {"warnings", 200, vector_answer({}, ",\"warnings\":[\"partial: store down\"]"), true, "", 0,
       1},
      {"bad query", 400,
       "{\"status\":\"error\",\"errorType\":\"bad_data\",\"error\":\"1:7: parse error\"}", false,
       "bad_data: 1:7: parse error", 0, 0},
      {"timeout", 503,
       "{\"status\":\"error\",\"errorType\":\"timeout\",\"error\":\"query timed out\"}", false,
       "timeout: query timed out", 0, 0},
      {"basic auth refused", 401, "Unauthorized\n", false,
       "the server refused the credentials (HTTP 401)", 0, 0},
      {"proxy error", 502, "<html>bad gateway</html>", false, "the server answered HTTP 502", 0, 0},
      {"not the api", 200, "<html>Grafana</html>", false,
       "the answer is not the Prometheus API's JSON", 0, 0},
      {"no data", 200, "{\"status\":\"success\"}", false,
       "the answer is not the Prometheus API's JSON", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PromAnswer answer = read_prom_answer(c.status, c.body);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(answer.series.size(), c.series);
    EXPECT_EQ(answer.warnings.size(), c.warnings);
  }
  const PromAnswer matrix = read_prom_answer(
      200,
      "{\"status\":\"success\",\"data\":{\"resultType\":\"matrix\",\"result\":[{\"metric\":{},"
      "\"values\":[[100,\"1\"],[115,\"NaN\"],[130,\"2048\"]]}]}}");
  ASSERT_EQ(matrix.series.size(), 1u);
  ASSERT_EQ(matrix.series[0].values.size(), 3u);
  EXPECT_EQ(matrix.series[0].values[2], (std::pair<double, double>(130, 2048)));
}

// Two machines that both have a GPU 0, and a third without a node label.
FleetAnswers two_nodes_answers() {
  FleetAnswers a;
  a.rows = ok(
      {{R"({"node":"node-b","instance":"b:1","gpu":"0","name":"python3","namespace":"ml","pod":"trainer-0","container":"trainer","user":"alice"})",
        "17179869184"},
       {R"({"node":"node-a","instance":"a:1","gpu":"0","name":"ollama","unit":"ollama.service","user":"ollama","pid":"4107"})",
        "8589934592"},
       {R"({"instance":"c:1","gpu":"1","name":"blender","user":"bob"})", "1073741824"}});
  a.devices = ok(
      {{R"({"__name__":"vramtally_gpu_memory_used_bytes","node":"node-a","instance":"a:1","gpu":"0"})",
        "8589934592"},
       {R"({"__name__":"vramtally_gpu_memory_used_bytes","node":"node-a","instance":"a:1","gpu":"1"})",
        "34359738368"},
       {R"({"__name__":"vramtally_gpu_info","node":"node-a","instance":"a:1","gpu":"1","model":"NVIDIA H100","driver":"nvidia"})",
        "1"},
       {R"({"__name__":"vramtally_gpu_memory_used_bytes","node":"node-b","instance":"b:1","gpu":"0"})",
        "17179869184"},
       {R"({"__name__":"vramtally_gpu_memory_total_bytes","node":"node-b","instance":"b:1","gpu":"0","name":"NVIDIA L4"})",
        "24152899584"},
       {R"({"__name__":"vramtally_gpu_utilization_ratio","node":"node-b","instance":"b:1","gpu":"0"})",
        "0.45"},
       {R"({"__name__":"vramtally_gpu_memory_used_bytes","instance":"c:1","gpu":"1"})",
        "1073741824"}});
  // Answered at 1767225600.123: node-a's last snapshot is 40 s old where its snapshots come every
  // 15 s; node-b's 20 s old where they come every 15 s; c's one snapshot is 2 s old.
  a.latest = ok({{R"({"node":"node-a","instance":"a:1"})", "1767225560.123"},
                 {R"({"node":"node-b","instance":"b:1"})", "1767225580.123"},
                 {R"({"instance":"c:1"})", "1767225598.123"}});
  a.period = ok({{R"({"node":"node-a","instance":"a:1"})", "15"},
                 {R"({"node":"node-b","instance":"b:1"})", "15"},
                 {R"({"instance":"c:1"})", "NaN"}});
  return a;
}

TEST(FleetSnapshot, RowsFindTheirOwnMachinesGpuAndDevicesAreGroupedByMachine) {
  const Snapshot snap = fleet_snapshot({10, GroupKey::none, ""}, two_nodes_answers());
  EXPECT_EQ(snap.origin, SnapshotOrigin::fleet);
  EXPECT_TRUE(snap.answered);
  ASSERT_EQ(snap.rows.size(), 3u);
  // node-a first: its busiest GPU (32 GiB) is busier than node-b's; then its GPUs by use.
  std::vector<std::string> lines;
  for (const GpuDevice& d : snap.devices) lines.push_back(device_caption(d));
  EXPECT_EQ(lines, (std::vector<std::string>{"node-a  1  NVIDIA H100  nvidia", "node-a  0  ?  ?",
                                             "node-b  0  NVIDIA L4  ?", "c:1  1  ?  ?"}));
  EXPECT_EQ(snap.devices[2].utilization_percent, 45);
  EXPECT_EQ(snap.devices[2].memory_total_bytes, 24152899584u);
  struct Expect {
    std::string node, gpu_caption, name, pod;
    int32_t pid;
  };
  const Expect expected[] = {{"node-b", "node-b  0  NVIDIA L4  ?", "python3", "trainer-0", 0},
                             {"node-a", "node-a  0  ?  ?", "ollama", "", 4107},
                             {"c:1", "c:1  1  ?  ?", "blender", "", 0}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const VramUser& row = snap.rows[i];
    EXPECT_EQ(row.texts->node, expected[i].node);
    const GpuDevice* device = device_of(row, snap.devices);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device_caption(*device), expected[i].gpu_caption);
    EXPECT_EQ(row.texts->comm, expected[i].name);
    EXPECT_EQ(row.texts->workload.pod, expected[i].pod);
    EXPECT_EQ(row.pid, expected[i].pid);
  }
  EXPECT_EQ(snap.rows[0].mem_bytes, 16 * kGiB);
  // Older than two of its periods: node-a only (c's period is not known, and it is fresh).
  ASSERT_EQ(snap.stale_nodes.size(), 1u);
  EXPECT_EQ(snap.stale_nodes[0].node, "node-a");
  EXPECT_NEAR(snap.stale_nodes[0].age_seconds, 40, 0.01);
  EXPECT_EQ(snap.status,
            "vramtally: 3 GPU workloads on 3 nodes (top 10 by GPU memory); 1 node stale: node-a "
            "(last snapshot 40 s ago)");
  // The server sent as many as the table shows: there may be more.
  EXPECT_EQ(fleet_snapshot({3, GroupKey::none, ""}, two_nodes_answers()).status.substr(0, 55),
            "vramtally: the top 3 GPU workloads on 3 nodes by GPU me");
}

// A machine whose GPU is split into MIG instances: its series are labelled "0/0", "0/1".
TEST(FleetSnapshot, MigInstancesAreDevicesUnderTheirGpuWithTheirRows) {
  FleetAnswers a;
  a.rows = ok(
      {{R"({"node":"m","instance":"m:1","gpu":"0/1","name":"python3","user":"alice"})",
        "4294967296"},
       {R"({"node":"m","instance":"m:1","gpu":"1","name":"blender","user":"bob"})", "1073741824"}});
  a.devices = ok(
      {{R"({"__name__":"vramtally_gpu_memory_used_bytes","node":"m","instance":"m:1","gpu":"0/1"})",
        "8589934592"},
       {R"({"__name__":"vramtally_gpu_memory_used_bytes","node":"m","instance":"m:1","gpu":"0/0"})",
        "1073741824"},
       {R"({"__name__":"vramtally_gpu_memory_used_bytes","node":"m","instance":"m:1","gpu":"1"})",
        "2147483648"},
       {R"({"__name__":"vramtally_gpu_memory_used_bytes","node":"m","instance":"m:1","gpu":"0"})",
        "9663676416"},
       {R"({"__name__":"vramtally_gpu_memory_used_bytes","node":"m","instance":"m:1","gpu":"0/x"})",
        "1"}});
  a.latest = ok({{R"({"node":"m","instance":"m:1"})", "1767225598.123"}});
  a.period = ok({{R"({"node":"m","instance":"m:1"})", "15"}});
  const Snapshot snap = fleet_snapshot({10, GroupKey::none, ""}, a);
  std::vector<std::string> labels;
  for (const GpuDevice& d : snap.devices) labels.push_back(device_label(d));
  EXPECT_EQ(labels, (std::vector<std::string>{"0", "0/0", "0/1", "1"}));
  ASSERT_EQ(snap.rows.size(), 2u);
  const GpuDevice* device = device_of(snap.rows[0], snap.devices);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device_label(*device), "0/1");
  EXPECT_EQ(device->memory_used_bytes, 8 * kGiB);
  device = device_of(snap.rows[1], snap.devices);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device_label(*device), "1");
}

TEST(FleetSnapshot, GroupsCountTheSeriesTheServerSummed) {
  FleetAnswers a = two_nodes_answers();
  a.rows = ok({{R"({"node":"node-b","instance":"b:1"})", "21474836480"},
               {R"({"node":"node-a","instance":"a:1"})", "8589934592"}});
  a.counts = ok({{R"({"node":"node-a","instance":"a:1"})", "3"},
                 {R"({"node":"node-b","instance":"b:1"})", "12"}});
  const Snapshot snap = fleet_snapshot({10, GroupKey::node, ""}, a);
  TableView view;
  view.set_group(GroupKey::node);
  view.show(snap, 10);
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view.cell(0, kColNode), "node-b");
  EXPECT_EQ(view.cell(0, kColPid), "12");
  EXPECT_EQ(view.cell(1, kColPid), "3");
  EXPECT_EQ(view.caption(kColPid), std::string("PROCS"));
}

TEST(FleetSnapshot, WhatTheStatusSaysWithoutRowsAndWithWarnings) {
  struct Case {
    const char* name;
    std::string filter;
    bool latest;  // machines that export vramtally's series
    std::string warnings;
    bool answered;
    std::string status;
  };
  const Case cases[] = {
      {"idle fleet", "", true, "", true,
       "vramtally: no processes are using the GPU on 3 nodes; 1 node stale: node-a (last "
       "snapshot 40 s ago)"},
      {"filter matching nothing", "zzz", true, "", true,
       "vramtally: no GPU workloads match \"zzz\" on 3 nodes; 1 node stale: node-a (last "
       "snapshot 40 s ago)"},
      {"a server scraping no vramtally", "", false, "", false,
       "vramtally: the server has no vramtally series (is it scraping vramtally --listen on the "
       "machines?)"},
      {"partial answer", "", false, ",\"warnings\":[\"store a down\",\"store b down\"]", false,
       "vramtally: the server has no vramtally series (is it scraping vramtally --listen on the "
       "machines?); warning: store a down (and 1 more)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FleetAnswers a = two_nodes_answers();
    a.rows = read_prom_answer(200, vector_answer({}, c.warnings));
    if (!c.latest) a.latest = a.period = a.devices = ok({});
    const Snapshot snap = fleet_snapshot({10, GroupKey::none, c.filter}, a);
    EXPECT_TRUE(snap.rows.empty());
    EXPECT_EQ(snap.answered, c.answered);
    EXPECT_EQ(snap.status, c.status);
  }
}

TEST(FleetView, RowsOfSeveralMachinesKeepTheirSelectionAndCannotBeEnded) {
  TableView view;
  view.show(fleet_snapshot({10, GroupKey::none, ""}, two_nodes_answers()), 10);
  EXPECT_TRUE(view.nodes());
  EXPECT_TRUE(view.fleet());
  EXPECT_EQ(view.cell(0, kColPid), "-");  // a workload, not a process of this machine
  EXPECT_EQ(view.cell(1, kColPid), "4107");
  EXPECT_EQ(view.cell(2, kColNode), "c:1");
  view.select(2);
  // Sorted by node, blender (c:1) moves; the selection follows it, not its place or a pid of 0.
  view.sort_by(kColNode);
  ASSERT_NE(view.selected_row(), nullptr);
  EXPECT_EQ(view.selected_row()->texts->comm, "blender");
  EXPECT_EQ(view.selected_command(), "blender on c:1, GPU 1 (), user bob");
  EXPECT_NE(view.summary().find("fleet: 3 GPU workloads"), std::string::npos) << view.summary();
  // A filter finds a row by its machine.
  view.set_filter("NODE-A");
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view.cell(0, kColCommand), "ollama");
}

TEST(FleetView, AMachinesGpusFoldIntoOneLineWhereTheyDoNotFit) {
  auto gpu = [](const char* node, int index, uint64_t used_gib, double watts) {
    GpuDevice d;
    d.node = node;
    d.index = index;
    d.name = "NVIDIA A100";
    d.driver = "nvidia";
    d.memory_used_bytes = used_gib * kGiB;
    d.memory_total_bytes = 80 * kGiB;
    d.power_watts = watts;
    return d;
  };
  const std::vector<GpuDevice> devices = {gpu("a", 0, 70, 300), gpu("a", 1, 60, 280),
                                          gpu("b", 0, 50, 200), gpu("b", 1, 40, 100),
                                          gpu("b", 2, 1, 50),   gpu("c", 0, 5, 60)};
  struct Case {
    size_t room;
    std::vector<std::string> captions;
  };
  const Case cases[] = {
      {6,
       {"a  0  NVIDIA A100  nvidia", "a  1  NVIDIA A100  nvidia", "b  0  NVIDIA A100  nvidia",
        "b  1  NVIDIA A100  nvidia", "b  2  NVIDIA A100  nvidia", "c  0  NVIDIA A100  nvidia"}},
      // The least busy machines fold first; a machine of one GPU has nothing to fold.
      {4,
       {"a  0  NVIDIA A100  nvidia", "a  1  NVIDIA A100  nvidia", "b  3 GPUs  nvidia",
        "c  0  NVIDIA A100  nvidia"}},
      {1, {"a  2 GPUs  nvidia", "b  3 GPUs  nvidia", "c  0  NVIDIA A100  nvidia"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    std::vector<std::string> captions;
    for (const GpuDevice& d : fold_device_lines(devices, c.room))
      captions.push_back(device_caption(d));
    EXPECT_EQ(captions, c.captions);
  }
  const GpuDevice b = fold_device_lines(devices, 4)[2];
  EXPECT_EQ(device_memory_text(b), "91.00 GiB / 240.00 GiB");
  EXPECT_EQ(b.power_watts, 350);
}

}  // namespace
