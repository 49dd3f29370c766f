// NVML on Windows: the stand-in library cross-built as nvml.dll beside this program, found by
// the loader's own search as the driver's would be when System32 and NVSMI have none, read
// through the same session code as on Linux.
#include <gtest/gtest.h>
#include <quorvel/windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "snapshot.h"
#include "sources/nvml.h"

namespace {

// A file in the temporary directory, removed with this object.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    char dir[MAX_PATH], name[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    GetTempFileNameA(dir, "nvm", 0, name);
    path_ = name;
    if (FILE* f = std::fopen(name, "wb")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }
  ~TempFile() { DeleteFileA(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void set_config(const std::string& path) {
  SetEnvironmentVariableA("NVML_STANDIN_CONFIG", path.c_str());
  _putenv_s("NVML_STANDIN_CONFIG", path.c_str());
}

TEST(NvmlWindows, NvmlDllFromTheLoadersSearch) {
  TempFile config(
      "driver 537.58\n"
      "device GPU-7e1d 25769803776 2147483648 NVIDIA GeForce RTX 4090\n"
      "compute 4100 1073741824\n"
      "graphics 4100 1073741824\n"
      "graphics 4101 NA\n"
      "compute 4102 5242880 after 1\n");
  set_config(config.path());
  NvmlSession session;
  std::string error;
  ASSERT_TRUE(session.open(error)) << error;
  EXPECT_EQ(session.driver_version(), "537.58");
  std::vector<GpuDevice> devices;
  std::vector<VramUser> rows;
  ASSERT_TRUE(session.collect(devices, rows, error)) << error;
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(devices[0].uuid, "GPU-7e1d");
  EXPECT_EQ(devices[0].memory_total_bytes, 25769803776u);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].pid, 4100);
  EXPECT_EQ(rows[0].kind, ProcessKind::both);
  EXPECT_EQ(rows[0].mem_bytes, 1073741824u);
  EXPECT_EQ(rows[1].pid, 4101);
  EXPECT_FALSE(rows[1].mem_bytes.has_value());  // WDDM's "not available"
  EXPECT_EQ(rows[2].pid, 4102);                 // the list grew between the two calls
  EXPECT_EQ(rows[2].mem_mib, 5u);
  session.close();
}

TEST(NvmlWindows, InitFailingLeavesItClosed) {
  TempFile config("init 9\n");
  set_config(config.path());
  NvmlSession session;
  std::string error;
  EXPECT_FALSE(session.open(error));
  EXPECT_NE(error.find("error 9"), std::string::npos) << error;
  EXPECT_FALSE(session.is_open());
}

// The R535 branch's Windows drivers carry numbers no published header is tagged with: 536.xx
// writes the 32-byte _v3 entries of the Linux 535.54 to 535.86 it pairs with, 537.xx the 24
// bytes of the later tags. Each list is measured by what the library wrote, so every process
// comes out whole.
TEST(NvmlWindows, TheBranchsWindowsNumbersListEveryProcess) {
  for (const char* driver : {"536.67", "537.13"}) {
    SCOPED_TRACE(driver);
    std::string lists = std::string("driver ") + driver + "\ndevice GPU-7e1d 100 50 RTX\n";
    for (int i = 0; i < 5; ++i)
      lists += "compute " + std::to_string(4100 + i) + " " + std::to_string((i + 1) << 20) + "\n";
    TempFile config(lists);
    set_config(config.path());
    NvmlSession session;
    std::string error;
    ASSERT_TRUE(session.open(error)) << error;
    EXPECT_EQ(session.v3_entry_size(), 0u);
    std::vector<GpuDevice> devices;
    std::vector<VramUser> rows;
    ASSERT_TRUE(session.collect(devices, rows, error)) << error;
    ASSERT_EQ(rows.size(), 5u);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(rows[size_t(i)].pid, 4100 + i);
      EXPECT_EQ(rows[size_t(i)].mem_mib, unsigned(i + 1));
    }
    session.close();
  }
}

}  // namespace
