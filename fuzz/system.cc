// The readers of the snapshot tools' output (sysctl, vm_stat, df, top, the
// container summary). The whole input goes to every reader, its first line
// also as sysctl's memory size; the snapshot built from it must encode to a
// heartbeat body that reads back field by field.
#include <cmath>

#include "check.h"
#include "json.h"
#include "metrics.h"
#include "system.h"

namespace {

void checkStatus(std::string_view phrase) {
  containerInfo c;
  c.Uptime = "stale";
  mapContainerStatus(c, phrase);
  FUZZ_CHECK(c.Status == "running" || c.Status == "exited" || c.Status == "restarting" ||
             c.Status == "unknown");
  FUZZ_CHECK(c.Status == "running" || c.Uptime.empty());
  if (c.Status == "running") FUZZ_CHECK(phrase.ends_with(c.Uptime));
}

double asNumber(const json::Value& v) {
  return v.get<double>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const auto [memsize, rest] = fuzz::firstLine(text);
  const std::string vmStat(rest);

  for (const auto& line : fuzz::lines(text)) {
    const std::string value = extractVMStatValue(line);
    FUZZ_CHECK(value.find(':') == std::string::npos && !value.ends_with('.'));
    checkStatus(line);
  }

  SystemInfo info;
  readMemory(info, memsize, size % 2 ? &vmStat : nullptr);
  readDisk(info, text);
  readCPU(info, text);
  const int64_t now = 1'741'338'301;
  readUptime(info, text, now);
  if (info.DiskTotal > 0) FUZZ_CHECK(info.DiskPercent == info.DiskPercent);  // not NaN

  const auto parsed = json::parse(encodeSystemInfo(info));
  FUZZ_CHECK(parsed.has_value() && parsed->is_object());
  const json::Value& v = *parsed;
  auto sameFloat = [](double written, double read) {
    return std::isfinite(written) ? read == written : read == 0;
  };
  FUZZ_CHECK(sameFloat(info.CPUPercent, asNumber(v["cpu_percent"])));
  FUZZ_CHECK(sameFloat(info.MemoryPercent, asNumber(v["memory_percent"])));
  FUZZ_CHECK(sameFloat(info.DiskPercent, asNumber(v["disk_percent"])));
  FUZZ_CHECK(v["memory_total"].get<int64_t>() == info.MemoryTotal);
  FUZZ_CHECK(v["memory_used"].get<int64_t>() == info.MemoryUsed);
  FUZZ_CHECK(v["disk_total"].get<int64_t>() == info.DiskTotal);
  FUZZ_CHECK(v["disk_used"].get<int64_t>() == info.DiskUsed);
  FUZZ_CHECK(v["uptime"].get<int64_t>() == info.Uptime);

  // The metrics report lays out the same figures.
  for (int64_t bytes : {info.MemoryTotal, info.MemoryUsed, info.DiskTotal, info.DiskUsed}) {
    const std::string human = humanBytes(bytes);
    FUZZ_CHECK(human.ends_with(" B") || human.ends_with(" KB") || human.ends_with(" MB") ||
               human.ends_with(" GB") || human.ends_with(" TB"));
  }
  FUZZ_CHECK(humanUptime(info.Uptime).ends_with("m"));
  return 0;
}
