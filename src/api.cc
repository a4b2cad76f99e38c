#include "api.h"

#include "json.h"
#include "log.h"
#include "printable.h"
#include "process.h"
#include "url.h"

Result<http::Request> deviceRequest(const Config& cfg, std::string_view method,
                                    std::string_view path, std::string body,
                                    const requestLimits& limits) {
  http::Request request;
  request.method = std::string(method);
  request.url = cfg.ServerURL + std::string(path);
  if (auto checked = http::checkURL(request.url); !checked) {
    return std::unexpected(checked.error());
  }
  if (method == "POST") request.headers.push_back({"Content-Type", "application/json"});
  request.headers.push_back({"Authorization", "Bearer " + cfg.Token});
  request.body = std::move(body);
  request.timeout = limits.timeout;
  if (const proc::Stop* stop = limits.stop) {
    request.abandon = [stop](bool) { return stop->requested(); };
  }
  return request;
}

postOutcome devicePost(const Config& cfg, std::string_view path, std::string body,
                       const requestLimits& limits) {
  postOutcome outcome;
  auto request = deviceRequest(cfg, "POST", path, std::move(body), limits);
  if (!request) return outcome;
  outcome.built = true;
  // Only the status counts. Kept, a control plane's long answers to the reports
  // of five commands at once would hold up to five times the body limit.
  request->sink = [](std::string_view) { return true; };
  if (const proc::Stop* stop = limits.stop; stop != nullptr && limits.awaitSent.count() > 0) {
    // Asked on this thread only, from inside http::send.
    request->abandon = [stop, &outcome, wait = limits.awaitSent](bool sent) {
      if (!stop->requested()) return false;
      if (!sent) return true;
      outcome.awaited = true;
      return std::chrono::steady_clock::now() >= stop->requestedAt() + wait;
    };
  }
  auto response = http::send(http::daemonClient, std::move(*request));
  if (!response) {
    outcome.error = std::move(response.error());
    return outcome;
  }
  outcome.code = response->code;
  outcome.status = std::move(response->status);
  return outcome;
}

void logPostOutcome(std::string_view path, const postOutcome& outcome) {
  if (!outcome.built) return;
  if (outcome.error) {
    logf("daemon: POST {} error: {}", path, *outcome.error);
  } else if (outcome.code != 200) {
    logf("daemon: POST {} returned {}", path, outcome.status);
  }
}

void daemonPost(const Config& cfg, std::string_view path, std::string body,
                const requestLimits& limits) {
  logPostOutcome(path, devicePost(cfg, path, std::move(body), limits));
}

std::string errorMember(std::string_view body) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return "";
  std::string message;
  if (!json::decodeObject(*value, {{"error", &message}})) return "";
  return printable(message);
}

std::string cleartextWarning(std::string_view serverURL) {
  if (!http::sendsInClear(serverURL)) return "";
  return fmt::format(
      "warning: {} is not encrypted: the setup token and the device's credentials will cross "
      "the network in clear",
      printable(serverURL));
}

namespace {

Result<std::string> exchange(Result<http::Request> request) {
  if (!request) return std::unexpected(request.error());
  auto response = http::send(http::daemonClient, std::move(*request));
  if (!response) {
    return std::unexpected(wrapf(response.error(), "request failed: {}", response.error()));
  }
  if (response->code == 200) return std::move(response->body);
  if (std::string message = errorMember(response->body); !message.empty()) {
    return std::unexpected(errorf("server: {}", message));
  }
  return std::unexpected(errorf("server returned {}", response->status));
}

}  // namespace

Result<std::string> daemonGet(const Config& cfg, std::string_view path) {
  return exchange(deviceRequest(cfg, "GET", path));
}

Result<std::string> daemonPostWithResponse(const Config& cfg, std::string_view path,
                                           std::string body) {
  return exchange(deviceRequest(cfg, "POST", path, std::move(body)));
}
