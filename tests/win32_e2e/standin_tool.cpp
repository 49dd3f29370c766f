// Stand-in for the NVIDIA management tool on Windows, built as nvidia-smi.exe: put its folder
// first on the Windows PATH (WINEPATH). It accepts only vramtally's two queries
//   --query-compute-apps=pid,used_memory,gpu_uuid --format=csv,noheader,nounits
//   --query-gpu=index,uuid,pci.bus_id,name,memory.used,memory.total,utilization.gpu,
//     temperature.gpu,power.draw,power.limit --format=csv,noheader,nounits
// and otherwise says so on standard error and exits 64. SMI_STANDIN_LINES (the processes) and
// SMI_STANDIN_GPUS (the GPUs) name files whose contents it prints (nothing when unset); the
// process query exits with SMI_STANDIN_STATUS (default 0).
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const bool formatted = argc == 3 && std::strcmp(argv[2], "--format=csv,noheader,nounits") == 0;
  const bool gpus = formatted && std::strcmp(argv[1],
                                             "--query-gpu=index,uuid,pci.bus_id,name,memory.used,"
                                             "memory.total,utilization.gpu,temperature.gpu,"
                                             "power.draw,power.limit") == 0;
  if (!gpus &&
      (!formatted || std::strcmp(argv[1], "--query-compute-apps=pid,used_memory,gpu_uuid") != 0)) {
    std::fprintf(stderr, "nvidia-smi stand-in: unexpected arguments\n");
    return 64;
  }
  if (const char* lines = std::getenv(gpus ? "SMI_STANDIN_GPUS" : "SMI_STANDIN_LINES")) {
    FILE* in = std::fopen(lines, "rb");
    if (!in) {
      std::fprintf(stderr, "nvidia-smi stand-in: cannot open %s\n", lines);
      return 65;
    }
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
      std::fwrite(buffer, 1, n, stdout);
    std::fclose(in);
  }
  const char* status = std::getenv("SMI_STANDIN_STATUS");
  return status && !gpus ? std::atoi(status) : 0;
}
