// The configuration file as loadConfig reads it: the whole text decoded and the
// seal checked. A decoded record written back by encodeConfig must decode to
// the same record, and sealing it must make the check pass.
#include "check.h"
#include "config.h"

namespace {

bool sameFields(const Config& a, const Config& b) {
  return a.ServerURL == b.ServerURL && a.DeviceID == b.DeviceID && a.Token == b.Token &&
         a.PrivateKey == b.PrivateKey && a.ServerPublicKey == b.ServerPublicKey &&
         a.RegistryURL == b.RegistryURL && a.WireGuardIP == b.WireGuardIP &&
         a.WireGuardPrivateKey == b.WireGuardPrivateKey &&
         a.WireGuardPublicKey == b.WireGuardPublicKey && a.WGHubPublicKey == b.WGHubPublicKey &&
         a.WGHubEndpoint == b.WGHubEndpoint && a.Integrity == b.Integrity;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::asText(data, size));
  auto cfg = decodeConfig(text, false);
  if (!cfg) return 0;
  const bool sealOk = cfg->verifyIntegrity().has_value();
  FUZZ_CHECK(sealOk == (cfg->Integrity.empty() || cfg->Integrity == cfg->computeHMAC()));

  auto again = decodeConfig(encodeConfig(*cfg), false);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(sameFields(*cfg, *again));

  Config sealed = *cfg;
  sealed.Integrity = sealed.computeHMAC();
  FUZZ_CHECK(sealed.Integrity.size() == 64);
  FUZZ_CHECK(sealed.verifyIntegrity().has_value());
  // A sealed field changed outside the program breaks the seal.
  sealed.Token += "x";
  FUZZ_CHECK(!sealed.verifyIntegrity().has_value());
  return 0;
}
