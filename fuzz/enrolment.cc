// The control plane's answers during enrolment: the token enrolment's answer,
// the browser session's creation and poll answers, and error bodies. Whatever
// the answer holds, the configuration made from it must save and load back
// with a seal that checks.
#include "api.h"
#include "check.h"
#include "config.h"
#include "init.h"
#include "json.h"

namespace {

// What saving and loading does to a configuration made from an answer.
void checkSavesAndLoads(Config cfg) {
  cfg.ServerURL = "https://control.example";
  cfg.PrivateKey = "MC4CAQAwBQYDK2VwBCIEIDx0vJ3x1Yk8pJZ3cUHlA1ZkYQx3m8n2u3b4c5d6e7f8g9h0i1j2k3";
  cfg.WireGuardPrivateKey = "wg-private";
  cfg.WireGuardPublicKey = "wg-public";
  cfg.Integrity = cfg.computeHMAC();
  auto loaded = decodeConfig(encodeConfig(cfg), false);
  FUZZ_CHECK(loaded.has_value());
  FUZZ_CHECK(encodeConfig(*loaded) == encodeConfig(cfg));
  FUZZ_CHECK(loaded->verifyIntegrity().has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::asText(data, size);

  if (auto cfg = decodeInitResponse(body)) checkSavesAndLoads(*cfg);

  const cliSession session = decodeCLISession(body);
  (void)session;

  cliSessionResult result;
  if (decodeCLISessionPoll(body, result) == "completed") {
    Config cfg;
    cfg.DeviceID = result.DeviceID;
    cfg.Token = result.Token;
    cfg.ServerPublicKey = result.ServerPublicKey;
    cfg.RegistryURL = result.RegistryURL;
    cfg.WireGuardIP = result.WGDeviceIP;
    cfg.WGHubPublicKey = result.WGHubPublicKey;
    cfg.WGHubEndpoint = result.WGHubEndpoint;
    checkSavesAndLoads(cfg);
  }

  // A non-empty message comes from a string "error" member of an object.
  const std::string message = errorMember(body);
  if (!message.empty()) {
    auto parsed = json::parse(body);
    FUZZ_CHECK(parsed.has_value() && parsed->is_object());
  }
  return 0;
}
