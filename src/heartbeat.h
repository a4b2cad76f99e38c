// One heartbeat: a fresh snapshot of the machine posted to the control plane
// with the daemon's client. When heartbeats go, and the back-off after failed
// ones, is the daemon loop's (daemon.h).
#pragma once

struct Config;
namespace proc {
class Stop;
}

// Posts a fresh snapshot as a heartbeat; true only on status 200. Failures are
// logged, one line each, never returned. Once `stop` is requested the
// snapshot's tools and the request are cut short.
bool sendHeartbeatWithStatus(const Config& cfg, const proc::Stop* stop = nullptr);
