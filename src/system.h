// The machine snapshot every heartbeat carries: identity, resource figures from the macOS tools
// and the managed-container summary. The fields and units the control plane reads are fixed; what
// fills them was chosen so that each is true on a real Mac (checked against real outputs, some kept
// in tests/blackbox/macos-samples/), as each reader below says. Arch is whichever processor the
// compiler built for (buildinfo::arch), the name the browser session request and the self-update
// download use too.
//
// A time limit on every tool. A snapshot starts its tools one after another (docker info, sysctl,
// vm_stat, df, top, sysctl and, with Docker answering, one docker ps plus one docker inspect per
// managed container), each with standard input from the null device, in a process group of its own
// and under snapshotToolTimeout. A tool that runs out of time is killed and counts as failed: its
// fields keep their zero values, exactly as when the tool is missing or exits non-zero. Why: the
// heartbeat takes its snapshot on its own thread before each request, and without a limit a hung
// `docker info` (a wedged Docker daemon is the usual case) would stop every later heartbeat and
// the device would look dead to the control plane. Cost: a hung tool delays a heartbeat by at most
// 10 s per call (plus the process module's 2 s grace when processes that left the tool's group
// hold its output open). The command executors are not covered by this limit (executors.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace json {
class ObjectWriter;
}
namespace proc {
class Stop;
}

// One snapshot of the machine; also the heartbeat's JSON body.
struct SystemInfo {
  std::string OS;        // "darwin"
  std::string Arch;      // "amd64" or "arm64", as built
  std::string Hostname;  // "" when unreadable
  std::string IP;        // outgoing local IPv4 address, "" without a route
  bool DockerAvailable = false;
  std::string DaemonVersion;  // versionLine()
  double CPUPercent = 0;      // user + system, percent
  double MemoryPercent = 0;   // MemoryUsed of MemoryTotal, percent
  int64_t MemoryTotal = 0;    // bytes
  int64_t MemoryUsed = 0;     // bytes
  double DiskPercent = 0;     // DiskUsed of DiskTotal, percent
  int64_t DiskTotal = 0;      // bytes of the file system holding "/"
  int64_t DiskUsed = 0;       // bytes: total less available
  int64_t Uptime = 0;         // seconds since boot
  std::string Containers;     // JSON text of the container summary, or ""
};

// Time limit of each outside tool a snapshot runs.
inline constexpr std::chrono::seconds snapshotToolTimeout{10};

// Takes a fresh snapshot; never fails. Once `stop` is requested the tool
// running is ended and no further tool starts: the fields left keep their
// zero values.
SystemInfo collectSystemInfo(const proc::Stop* stop = nullptr);

// The compact JSON encoding of a snapshot, every key in field order.
std::string encodeSystemInfo(const SystemInfo& info);

// Writes every field of a snapshot but the container summary, with the
// heartbeat's keys and units, so that other reports of the same figures
// cannot drift from what the control plane reads.
json::ObjectWriter& writeSnapshotFigures(json::ObjectWriter& w, const SystemInfo& info);

// The local address outgoing traffic leaves from, or "".
std::string localIP();

// Whether `docker info` starts and exits 0 (not when `stop` ends it). docker is looked for on the
// search path that main extends first (toolpath.h): a launchd job would otherwise never find it.
bool dockerAvailable(const proc::Stop* stop = nullptr);

// Probes: each runs its tool and sets only its own fields; a failure, or a
// requested `stop`, leaves them unchanged.
void collectMemory(SystemInfo& info, const proc::Stop* stop = nullptr);
void collectDisk(SystemInfo& info, const proc::Stop* stop = nullptr);
void collectCPU(SystemInfo& info, const proc::Stop* stop = nullptr);
void collectUptime(SystemInfo& info, const proc::Stop* stop = nullptr);

// The container summary as JSON text, or "" when there is none or listing
// fails (or is stopped).
std::string collectContainers(const proc::Stop* stop = nullptr);

// --- pure readers of the tools' output (unit-tested) ---------------------------

// The page size vm_stat's first line names ("... (page size of 16384 bytes)"),
// or 4096 when that line is missing or unreadable.
int64_t vmStatPageBytes(std::string_view vmStat);

// The value text of one vm_stat line ("Pages active:   123456." gives "123456"), or "0".
std::string extractVMStatValue(std::string_view line);

// Fills the memory fields from `sysctl -n hw.memsize` and `vm_stat` output (vmStat null when
// vm_stat failed): MemoryTotal is hw.memsize, MemoryUsed the active, wired and speculative pages
// times the page size vm_stat names. Apple silicon counts 16384-byte pages, also for this x86-64
// program under Rosetta; a fixed 4096 showed a Mac mini using 17.1 GB at 4.3 GB.
void readMemory(SystemInfo& info, std::string_view memsize, const std::string* vmStat);

// Fills the disk fields from the `df -k /` line: DiskTotal is its total, DiskUsed total less
// available. Since macOS 10.15 "/" is the sealed system volume: its own Used column stays at the
// system's ~15 GB whatever the disk holds, while Available is the free space of the whole APFS
// container, so total less available is what the disk really holds (a Big Sur Mac with 260 GB of
// 500 GB used read 3.1 % before). On other file systems it counts the blocks reserved for the
// superuser as used.
void readDisk(SystemInfo& info, std::string_view df);

// Fills CPUPercent from the last "CPU usage" line of `top -l 2 -n 0 -s 1` output: user plus system
// over one second. top's first sample covers only the moments since top started (mostly top
// itself; its manual says the first sample is not valid). A snapshot takes about a second longer
// for it, well inside the tool limit.
void readCPU(SystemInfo& info, std::string_view top);

// Fills Uptime from `sysctl -n kern.boottime` output and the current time.
void readUptime(SystemInfo& info, std::string_view boottime, int64_t nowSeconds);

// One summary entry.
struct containerInfo {
  std::string Name;
  std::string Image;
  std::string Status;  // running, exited, restarting or unknown
  std::string Uptime;  // Docker's phrase for a running container, else ""
  int64_t Restarts = 0;
};

// One summary entry as a compact JSON object, keys in field order.
std::string encodeContainer(const containerInfo& c);

// Maps Docker's status phrase to Status and Uptime.
void mapContainerStatus(containerInfo& c, std::string_view phrase);
