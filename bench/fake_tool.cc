// An instant stand-in for the macOS tools and Docker in the snapshot
// benchmark: it answers from its own name (it is linked under each tool's
// name) with the output a small Mac would give, and nothing else, so that
// starting it costs as little as starting any program can.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  const char* name = slash == nullptr ? argv[0] : slash + 1;
  const char* arg1 = argc > 1 ? argv[1] : "";
  const char* arg2 = argc > 2 ? argv[2] : "";
  if (std::strcmp(name, "sysctl") == 0) {
    std::fputs(std::strcmp(arg2, "hw.memsize") == 0
                   ? "17179869184\n"
                   : "{ sec = 1700000000, usec = 0 } Tue Nov 14 22:13:20 2023\n",
               stdout);
  } else if (std::strcmp(name, "vm_stat") == 0) {
    std::fputs("Pages free: 10.\nPages active: 3.\nPages wired down: 2.\nPages speculative: 1.\n",
               stdout);
  } else if (std::strcmp(name, "df") == 0) {
    std::fputs(
        "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
        "/dev/disk1s1 100 25 75 25% /\n",
        stdout);
  } else if (std::strcmp(name, "top") == 0) {
    std::fputs("Processes: 3 total\nCPU usage: 5.5% user, 2.25% sys, 92.25% idle\n", stdout);
  } else if (std::strcmp(name, "docker") == 0) {
    if (std::strcmp(arg1, "ps") == 0) {
      std::fputs("svc-a\tnginx\tUp 3 hours\t\nsvc-b\tredis\tExited (0) 1 minute ago\t\n", stdout);
    } else if (std::strcmp(arg1, "inspect") == 0) {
      std::fputs("1\n", stdout);
    } else if (std::strcmp(arg1, "info") == 0) {
      std::fputs("Server Version: 0.0\n", stdout);
    }
  } else {
    return 127;
  }
  return 0;
}
