#include "heartbeat.h"

#include "api.h"
#include "http.h"
#include "log.h"
#include "process.h"
#include "system.h"

bool sendHeartbeatWithStatus(const Config& cfg, const proc::Stop* stop) {
  // The snapshot comes first so that the body is as fresh as the request.
  const SystemInfo info = collectSystemInfo(stop);
  auto request =
      deviceRequest(cfg, "POST", "/api/daemon/heartbeat", encodeSystemInfo(info), {.stop = stop});
  if (!request) {
    logf("heartbeat: request error: {}", request.error());
    return false;
  }
  // Only the status counts; the body is read and dropped, never kept.
  request->sink = [](std::string_view) { return true; };
  auto response = http::send(http::daemonClient, std::move(*request));
  if (!response) {
    // Abandoned by the stop: the daemon's own doing, not the control plane's.
    if (stop == nullptr || !stop->requested()) logf("heartbeat: send error: {}", response.error());
    return false;
  }
  if (response->code != 200) {
    logf("heartbeat: server returned {}", response->status);
    return false;
  }
  return true;
}
