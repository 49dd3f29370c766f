// Whose a process is: cgroup paths of every runtime as real machines write them, the names the
// node's own files give (the fixture node in tests/fixtures/node), and files that lie or are
// hostile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "sources/cgroup.h"
#include "sources/workload.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kId(64, 'a');
const std::string kId2 = std::string(63, 'b') + "0";
const std::string kUid = "0b9e8a2c-1f3d-4c5e-9a7b-2d4e6f8a0c1e";
const std::string kUidEscaped = "0b9e8a2c_1f3d_4c5e_9a7b_2d4e6f8a0c1e";
const std::string kNode = VRAMTALLY_FIXTURES "/node";

TEST(CgroupPath, EveryRuntimeAndUnit) {
  struct {
    std::string path, unit;
    const char* runtime;
    std::string id, pod;
    long long user = -1;  // whose own subtree holds it
  } cases[] = {
      {"/system.slice/ollama.service", "ollama.service", "", "", ""},
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-firefox-1234.scope",
       "app-gnome-firefox-1234.scope", "", "", "", 1000},
      {"/user.slice/user-1000.slice/session-2.scope", "session-2.scope", "", "", ""},
      {"/init.scope", "init.scope", "", "", ""},
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-flatpak-org.example\\x2dtool-88.scope",
       "app-flatpak-org.example\\x2dtool-88.scope", "", "", "", 1000},
      {"/", "", "", "", ""},
      {"", "", "", "", ""},
      {"/user.slice", "", "", "", ""},  // slices are no service
      // Docker: the systemd driver, cgroupfs, Docker in Docker (the node's is the outer one)
      {"/system.slice/docker-" + kId + ".scope", "", "docker", kId, ""},
      {"/docker/" + kId, "", "docker", kId, ""},
      {"/docker/" + kId + "/docker/" + kId2, "", "docker", kId, ""},
      {"/system.slice/docker.service", "docker.service", "", "", ""},  // the daemon itself
      // Kubernetes, systemd driver, each QoS class and runtime
      {"/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + kUidEscaped +
           ".slice/cri-containerd-" + kId + ".scope",
       "", "containerd", kId, kUid},
      {"/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod" + kUidEscaped +
           ".slice/crio-" + kId + ".scope",
       "", "cri-o", kId, kUid},
      {"/kubepods.slice/kubepods-pod" + kUidEscaped + ".slice/docker-" + kId + ".scope", "",
       "docker", kId, kUid},
      {"/kubepods.slice/kubepods-pod" + kUidEscaped + ".slice", "", "", "", kUid},
      // CRI-O's monitor is no container; a static pod's uid is a hash without dashes
      {"/kubepods.slice/kubepods-pod" + kUidEscaped + ".slice/crio-conmon-" + kId + ".scope", "",
       "", "", kUid},
      {"/kubepods/besteffort/pod" + std::string(32, 'f') + "/" + kId, "", "", kId,
       std::string(32, 'f')},
      // Kubernetes, cgroupfs driver (kubeadm on v1, k3s): the runtime is not in the path
      {"/kubepods/burstable/pod" + kUid + "/" + kId, "", "", kId, kUid},
      {"/kubepods/pod" + kUid + "/" + kId, "", "", kId, kUid},
      // Podman: root, rootless, with its split "container" cgroup, and cgroupfs
      {"/machine.slice/libpod-" + kId + ".scope", "", "podman", kId, ""},
      {"/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-" + kId +
           ".scope/container",
       "", "podman", kId, "", 1000},
      {"/libpod_parent/libpod-" + kId, "", "podman", kId, ""},
      {"/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-conmon-" + kId + ".scope",
       "libpod-conmon-" + kId + ".scope", "", "", "", 1000},
      {"/system.slice/nerdctl-" + kId + ".scope", "", "containerd", kId, ""},
      // LXC 4 and later, its services inside, and LXC before 4
      {"/lxc.payload.webhost", "", "lxc", "webhost", ""},
      {"/lxc.payload.webhost/system.slice/nginx.service", "nginx.service", "lxc", "webhost", ""},
      {"/lxc.monitor.webhost", "", "", "", ""},
      {"/lxc/webhost", "", "lxc", "webhost", ""},
      // What only looks like a place
      {"/system.slice/docker-" + kId.substr(1) + ".scope", "docker-" + kId.substr(1) + ".scope", "",
       "", ""},
      {"/system.slice/docker-" + std::string(64, 'A') + ".scope",
       "docker-" + std::string(64, 'A') + ".scope", "", "", ""},
      {"/docker/../../" + kId, "", "", "", ""},  // the kernel writes no such path
      {"/system.slice/./ollama.service", "", "", "", ""},
      {"/kubepods/burstable/pod" + kUid.substr(1) + "/" + kId, "", "", "", ""},
      {"/pod" + kUid + "/" + kId, "", "", "", ""},  // no kubepods above it
      {"/system.slice/" + std::string(300, 'x') + ".service", "", "", "", ""},
      {"/system.slice/bad\x01name.service", "", "", "", ""},
      {"/system.slice/say\"hi\".service", "say\"hi\".service", "", "", ""},
      // Seen from inside a cgroup namespace (a container's, as the DaemonSet runs): the kernel
      // writes other processes' places relative to it, and a pod may come first.
      {"/../../kubepods-burstable-pod" + kUidEscaped + ".slice/cri-containerd-" + kId + ".scope",
       "", "containerd", kId, kUid},
      {"/../../../kubepods-besteffort.slice/kubepods-besteffort-pod" + kUidEscaped +
           ".slice/crio-" + kId + ".scope",
       "", "cri-o", kId, kUid},
      {"/../../../../system.slice/ollama.service", "ollama.service", "", "", ""},
      {"/../../../../system.slice/docker-" + kId + ".scope", "", "docker", kId, ""},
      {"/../../pod" + kUid + "/" + kId, "", "", kId, kUid},  // cgroupfs: a pod beside ours
      {"/../../../besteffort/pod" + kUid + "/" + kId, "", "", kId, kUid},
      {"/../cri-containerd-" + kId + ".scope", "", "containerd", kId, ""},  // beside ours
      {"/../../../../user.slice/user-1000.slice/user@1000.service/user.slice/libpod-" + kId +
           ".scope",
       "", "podman", kId, "", 1000},
      {"/../../evil.service/pod" + kUid + "/" + kId, "evil.service", "", "", ""},  // not first
      {"/../kubepods/../pod" + kUid, "", "", "", ""},  // ".." only leads
      // A user's own subtree holds no pod and no system container, whatever it is named.
      {"/user.slice/user-1000.slice/user@1000.service/kubepods/burstable/pod" + kUid + "/" + kId,
       "user@1000.service", "", "", "", 1000},
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/kubepods-burstable-pod" +
           kUidEscaped + ".slice/cri-containerd-" + kId + ".scope",
       "", "containerd", kId, "", 1000},
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/docker-" + kId + ".scope", "",
       "docker", kId, "", 1000},
      {"/user.slice/user-0.slice/user@0.service/user.slice/libpod-" + kId + ".scope", "", "podman",
       kId, "", 0},
      {"/user.slice/user-1000.slice/user@1x.service/libpod-" + kId + ".scope", "", "podman", kId,
       ""},  // no uid: no user's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const CgroupPlace place = parse_cgroup_path(c.path);
    EXPECT_EQ(place.unit, c.unit);
    EXPECT_EQ(place.runtime, c.runtime);
    EXPECT_EQ(place.container_id, c.id);
    EXPECT_EQ(place.pod_uid, c.pod);
    EXPECT_EQ(place.user_uid, c.user);
  }
}

TEST(CgroupFile, TheLineThatTellsMost) {
  struct {
    std::string text;
    const char* unit;
    std::string id;
  } cases[] = {
      {"0::/system.slice/ollama.service\n", "ollama.service", ""},
      // v1 with the systemd hierarchy, and with cgroupfs's memory controller only
      {"12:pids:/docker/" + kId2 + "\n11:memory:/docker/" + kId + "\n1:name=systemd:/docker/" +
           kId + "\n",
       "", kId},
      {"4:memory:/docker/" + kId + "\n1:name=systemd:/\n0::/\n", "", kId},
      {"5:cpu,cpuacct,memory:/docker/" + kId + "\n", "", kId},
      // hybrid: the unified line names the session, a v1 line the container
      {"1:name=systemd:/system.slice/docker-" + kId +
           ".scope\n0::/user.slice/user-1000.slice/session-3.scope\n",
       "", kId},
      {"0::/user.slice/user-1000.slice/session-3.scope\n1:name=systemd:/\n", "session-3.scope", ""},
      {"2:cpu:/docker/" + kId + "\n", "", ""},  // not a controller we read
      {"0::/docker/" + kId, "", kId},           // the last line without its line end
      {"garbage\n::\n0:/docker/" + kId + "\n", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const CgroupPlace place = parse_cgroup_file(c.text);
    EXPECT_EQ(place.unit, c.unit);
    EXPECT_EQ(place.container_id, c.id);
  }
}

// A file cut at the limit keeps its whole lines and loses the one that was cut; a line longer
// than the limit is no line at all.
TEST(CgroupFile, LongLinesAreDropped) {
  TempDir dir;
  fs::create_directories(dir.file("1"));
  fs::create_directories(dir.file("2"));
  write_file(dir.file("1/cgroup"), "0::/docker/" + kId + "/" + std::string(65536, 'x') + "\n");
  EXPECT_EQ(read_cgroup_text(1, dir.path()), "");
  write_file(dir.file("2/cgroup"), "1:name=systemd:/system.slice/a.service\n0::/docker/" + kId +
                                       std::string(65536, '/') + "\n");
  const std::string text = read_cgroup_text(2, dir.path());
  EXPECT_EQ(text, "1:name=systemd:/system.slice/a.service\n");
  EXPECT_EQ(parse_cgroup_file(text).container_id, "");
  EXPECT_EQ(read_cgroup_text(3, dir.path()), "");  // gone
}

Workload workload_of(int pid, WorkloadNames& names) {
  return read_workload(pid, kNode + "/proc", names);
}

// The fixture node: a pod with two containers (systemd driver), a pod on a v1 machine
// (cgroupfs), a Docker container, a rootless Podman container, a service, a desktop scope and a
// login shell.
TEST(WorkloadNames, TheFixtureNode) {
  WorkloadNames names(kNode + "/root");
  struct {
    int pid;
    const char* unit;
    const char* runtime;
    const char* container;
    const char* pod;
    const char* pod_namespace;
    const char* text;  // the table's cell
  } cases[] = {
      {4101, "", "containerd", "trainer", "trainer-7d9f8b6c4-x2v9k", "ml",
       "trainer-7d9f8b6c4-x2v9k/trainer"},
      {4102, "", "containerd", "server", "trainer-7d9f8b6c4-x2v9k", "ml",
       "trainer-7d9f8b6c4-x2v9k/server"},
      {4103, "", "docker", "web-frontend", "", "", "web-frontend"},
      {4104, "ollama.service", "", "", "", "", "ollama.service"},
      {4105, "app-gnome-firefox-1234.scope", "", "", "", "", ""},
      {4106, "", "podman", "llm", "", "", "llm"},
      {4107, "", "", "ffmpeg", "transcode-0", "media", "transcode-0/ffmpeg"},
      {4108, "session-2.scope", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    const Workload w = workload_of(c.pid, names);
    EXPECT_EQ(w.unit, c.unit);
    EXPECT_EQ(w.container_runtime, c.runtime);
    EXPECT_EQ(w.container, c.container);
    EXPECT_EQ(w.pod, c.pod);
    EXPECT_EQ(w.pod_namespace, c.pod_namespace);
    EXPECT_EQ(workload_text(w), c.text);
  }
  // Every id has been read: the same processes again look at no file.
  const size_t lookups = names.lookups();
  for (const auto& c : cases) workload_of(c.pid, names);
  EXPECT_EQ(names.lookups(), lookups);
}

// The node's files for one test: a root with a pod, a Docker container and a Podman list.
class HostileNode : public testing::Test {
 protected:
  void put(const std::string& relative, const std::string& text) {
    fs::create_directories(fs::path(dir_.file(relative)).parent_path());
    write_file(dir_.file(relative), text);
  }
  std::string docker_config(const std::string& id) {
    return "var/lib/docker/containers/" + id + "/config.v2.json";
  }
  Workload docker(const std::string& id) {
    CgroupPlace place;
    place.runtime = "docker";
    place.container_id = id;
    return names_.name(place);
  }
  TempDir dir_;
  WorkloadNames names_{dir_.path()};
};

TEST_F(HostileNode, ConfigsThatLieGiveTheShortId) {
  struct {
    std::string config;
    const char* name;
  } cases[] = {
      {"{\"Name\":\"/web\"}", "web"},
      {"{\"Name\":\"/we\\\"b\\nx\"}", "c0c0c0c0c0c0"},  // quotes and a line feed: not a name
      {"{\"Name\":\"/a\\u0000b\"}", "c0c0c0c0c0c0"},
      {"{\"Name\":42}", "c0c0c0c0c0c0"},
      {"[\"Name\",\"/web\"]", "c0c0c0c0c0c0"},
      {"{\"Name\":\"/web\"", "c0c0c0c0c0c0"},  // cut short
      {"\x89PNG garbage \xff\xfe", "c0c0c0c0c0c0"},
      {std::string(200000, '[') + std::string(200000, ']'), "c0c0c0c0c0c0"},
      {"{\"Config\":" + std::string(100000, '[') + std::string(100000, ']') +
           ",\"Name\":\"/deep\"}",
       "c0c0c0c0c0c0"},  // nested deeper than any config: refused whole
      {"{\"Config\":{\"Labels\":{\"x\":[\"{[\\\"\"]}},\"Name\":\"/nested\"}", "nested"},
      {"", "c0c0c0c0c0c0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.substr(0, 40));
    std::string id = std::string(62, '0') + std::to_string(10 + n++);
    for (size_t i = 0; i < 12; i += 2) id[i] = 'c';
    put(docker_config(id), c.config);
    EXPECT_EQ(docker(id).container, c.name);
  }
}

TEST_F(HostileNode, HugeFilesFifosAndDevicesAreNotRead) {
  const std::string huge(64, 'd'), fifo(64, 'e'), device(64, 'f');
  put(docker_config(huge), "{\"Name\":\"/huge\"}");
  fs::resize_file(dir_.file(docker_config(huge)), 100ull << 20);  // 100 MiB, sparse
  fs::create_directories(fs::path(dir_.file(docker_config(fifo))).parent_path());
  ASSERT_EQ(mkfifo(dir_.file(docker_config(fifo)).c_str(), 0600), 0);
  fs::create_directories(fs::path(dir_.file(docker_config(device))).parent_path());
  fs::create_symlink("/dev/zero", dir_.file(docker_config(device)));
  EXPECT_EQ(docker(huge).container, "dddddddddddd");
  EXPECT_EQ(docker(fifo).container, "eeeeeeeeeeee");
  EXPECT_EQ(docker(device).container, "ffffffffffff");
}

TEST_F(HostileNode, OddLogTreeEntriesNameNothing) {
  const std::string uid = kUid;
  for (const std::string& entry :
       {std::string("nounderscores"), std::string("ns_pod"), "ns_pod_" + uid + "_extra",
        "NS_pod_" + uid, "ns_po\"d_" + uid, "ns__" + uid, "ns_pod_" + uid.substr(1), "_pod_" + uid})
    put("var/log/pods/" + entry + "/c/0.log", "");
  for (const std::string& entry :
       {"pod_ns_c-" + kId, "pod_ns_c-" + kId + ".txt", "pod_ns-" + kId + ".log",
        "pod_ns_c_d-" + kId + ".log", "pod_ns_c\n-" + kId + ".log", "pod_ns_-" + kId + ".log"})
    put("var/log/containers/" + entry, "");
  CgroupPlace place;
  place.pod_uid = uid;
  place.container_id = kId;
  const Workload w = names_.name(place);
  EXPECT_EQ(w.pod, "0b9e8a2c1f3d");
  EXPECT_EQ(w.pod_namespace, "");
  EXPECT_EQ(w.container, "aaaaaaaaaaaa");

  // A proper entry beside them is found, and a link left from another pod names nothing.
  const std::string uid2 = "11111111-2222-4333-8444-555555555555";
  put("var/log/pods/team-a_job-1_" + uid2 + "/worker/0.log", "");
  put("var/log/containers/other-pod_team-a_worker-" + kId2 + ".log", "");
  place.pod_uid = uid2;
  place.container_id = kId2;
  const Workload w2 = names_.name(place);
  EXPECT_EQ(w2.pod, "job-1");
  EXPECT_EQ(w2.pod_namespace, "team-a");
  EXPECT_EQ(w2.container, "bbbbbbbbbbbb");
}

// Each new id is looked up once, found or not; ids the same lookup saw cost nothing more.
TEST_F(HostileNode, EachNewIdIsReadOnce) {
  const std::string other(64, '7');
  put("var/lib/docker/containers/" + kId + "/config.v2.json", "{\"Name\":\"/one\"}");
  EXPECT_EQ(docker(kId).container, "one");
  EXPECT_EQ(names_.lookups(), 1u);
  put("var/lib/docker/containers/" + kId + "/config.v2.json", "{\"Name\":\"/renamed\"}");
  EXPECT_EQ(docker(kId).container, "one");
  EXPECT_EQ(docker(other).container, "777777777777");
  EXPECT_EQ(docker(other).container, "777777777777");
  EXPECT_EQ(names_.lookups(), 2u);

  put("var/lib/containers/storage/overlay-containers/containers.json",
      "[{\"id\":\"" + kId + "\",\"names\":[\"first\"]},{\"id\":\"" + kId2 +
          "\",\"names\":[\"second\"]},{\"id\":\"xyz\",\"names\":[\"bad\"]}]");
  CgroupPlace place;
  place.runtime = "podman";
  place.container_id = kId;
  EXPECT_EQ(names_.name(place).container, "first");
  place.container_id = kId2;
  EXPECT_EQ(names_.name(place).container, "second");
  EXPECT_EQ(names_.lookups(), 3u);
}

// Each name from the store that owns the place: what a user makes in the user's own subtree,
// named like a pod or a system container, is named by none of theirs; a rootless Podman
// container only by its owner's list.
TEST_F(HostileNode, UsersBorrowNoNames) {
  put("etc/passwd",
      "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000::/home/alice:/bin/sh\n"
      "bob:x:1001:1001::/srv/bob:/bin/sh\n");
  put("var/log/pods/billing_trainer-abc_" + kUid + "/trainer/0.log", "");
  put("var/log/containers/trainer-abc_billing_trainer-" + kId + ".log", "");
  put(docker_config(kId2), "{\"Name\":\"/prod-db\"}");
  const std::string list = "/.local/share/containers/storage/overlay-containers/containers.json";
  const std::string mine(64, '1'), theirs(64, '2');
  put("home/alice" + list, "[{\"id\":\"" + mine + "\",\"names\":[\"alice-llm\"]}]");
  put("srv/bob" + list, "[{\"id\":\"" + mine + "\",\"names\":[\"stolen\"]},{\"id\":\"" + theirs +
                            "\",\"names\":[\"bob-job\"]}]");
  put("var/lib/containers/storage/overlay-containers/containers.json",
      "[{\"id\":\"" + theirs + "\",\"names\":[\"root-says\"]}]");
  const std::string alice = "/user.slice/user-1000.slice/user@1000.service";
  const std::string bob = "/user.slice/user-1001.slice/user@1001.service";
  struct {
    std::string path;
    const char* pod;
    const char* container;
  } cases[] = {
      // The node's own pod and Docker container, named
      {"/kubepods/burstable/pod" + kUid + "/" + kId, "trainer-abc", "trainer"},
      {"/system.slice/docker-" + kId2 + ".scope", "", "prod-db"},
      // The same ids in a user's subtree
      {alice + "/app.slice/kubepods/burstable/pod" + kUid + "/" + kId, "", ""},
      {alice + "/app.slice/kubepods-burstable-pod" + kUidEscaped + ".slice/cri-containerd-" + kId +
           ".scope",
       "", "aaaaaaaaaaaa"},
      {alice + "/app.slice/docker-" + kId2 + ".scope", "", "bbbbbbbbbbbb"},
      // Rootless Podman: each user's list names that user's containers only
      {alice + "/user.slice/libpod-" + mine + ".scope/container", "", "alice-llm"},
      {bob + "/user.slice/libpod-" + mine + ".scope", "", "stolen"},  // bob's own claim, his
      {alice + "/user.slice/libpod-" + theirs + ".scope", "", "222222222222"},
      {bob + "/user.slice/libpod-" + theirs + ".scope", "", "bob-job"},
      {"/machine.slice/libpod-" + theirs + ".scope", "", "root-says"},
      {"/machine.slice/libpod-" + mine + ".scope", "", "111111111111"},
      {"/user.slice/user-1002.slice/user@1002.service/libpod-" + mine + ".scope", "",
       "111111111111"},  // no home known
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Workload w = names_.name(parse_cgroup_path(c.path));
    EXPECT_EQ(w.pod, c.pod);
    EXPECT_EQ(w.container, c.container);
    if (!*c.pod) {
      EXPECT_EQ(w.pod_namespace, "");
    }
  }
}

// A Podman list is read once per change of it: new ids it names cost nothing more, an id it
// does not name yet is looked for again (in the list only when it changed), and a list past
// the bound is not read at all.
TEST_F(HostileNode, ListsAreReadOncePerChange) {
  const std::string path = "var/lib/containers/storage/overlay-containers/containers.json";
  auto list = [](std::initializer_list<std::pair<std::string, std::string>> entries) {
    std::string text = "[";
    for (const auto& [id, name] : entries)
      text += std::string(text.size() > 1 ? "," : "") + "{\"id\":\"" + id + "\",\"names\":[\"" +
              name + "\"],\"metadata\":{\"x\":[1,{\"names\":[\"no\"]}]}}";
    return text + "]";
  };
  auto podman = [this](const std::string& id) {
    CgroupPlace place;
    place.runtime = "podman";
    place.container_id = id;
    return names_.name(place).container;
  };
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  put(path, list({{a, "first"}, {b, "second"}}));
  EXPECT_EQ(podman(a), "first");
  EXPECT_EQ(podman(b), "second");
  EXPECT_EQ(podman(c), "cccccccccccc");
  EXPECT_EQ(podman(c), "cccccccccccc");
  EXPECT_EQ(names_.lookups(), 1u);
  names_.forget_unseen();

  // The container's list is written after its process started.
  put(path, list({{a, "first"}, {b, "second"}, {c, "third"}}));
  EXPECT_EQ(podman(c), "third");
  EXPECT_EQ(podman(a), "first");
  EXPECT_EQ(names_.lookups(), 2u);

  const std::string d(64, 'd');
  put(path, "[{\"id\":\"" + d + "\",\"names\":[\"cut\"]}");  // half written: names nothing
  EXPECT_EQ(podman(d), "dddddddddddd");
  put(path, list({{d, "fourth"}}));
  fs::resize_file(dir_.file(path), kContainerListMax + 1);
  EXPECT_EQ(podman(d), "dddddddddddd");
  EXPECT_EQ(podman(d), "dddddddddddd");
  EXPECT_EQ(names_.lookups(), 4u);
}

// Ids that churn by are forgotten once no snapshot asks for them; the ones still seen are kept
// and cost no lookup.
TEST_F(HostileNode, IdsNoLongerSeenAreForgotten) {
  put("var/log/pods/ml_job-1_" + kUid + "/worker/0.log", "");
  CgroupPlace pod;
  pod.pod_uid = kUid;
  size_t most = 0;
  for (int snapshot = 0; snapshot < 50; ++snapshot) {
    for (int i = 0; i < 200; ++i) {
      char id[65];
      std::snprintf(id, sizeof id, "%032x%032x", snapshot, i);
      CgroupPlace docker;
      docker.runtime = "docker";
      docker.container_id = id;
      names_.name(docker);
    }
    EXPECT_EQ(names_.name(pod).pod, "job-1");
    names_.forget_unseen();
    most = std::max(most, names_.remembered());
  }
  EXPECT_LE(most, 201u);
  const size_t lookups = names_.lookups();
  EXPECT_EQ(names_.name(pod).pod, "job-1");
  EXPECT_EQ(names_.lookups(), lookups);
  names_.forget_unseen();
  names_.forget_unseen();
  EXPECT_EQ(names_.remembered(), 0u);
}

}  // namespace
