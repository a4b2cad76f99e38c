#include "wireguard.h"

#include "process.h"
#include "text.h"

namespace {

// Runs `wg <subcommand>` with `input` as its whole standard input and returns
// its output, trimmed.
Result<std::string> wg(const std::string& subcommand, const std::string* input) {
  proc::Program program;
  program.argv = {"wg", subcommand};
  if (input != nullptr) {
    program.in = proc::In::Bytes;
    program.input = *input;
  }
  program.err = proc::Out::Discard;
  auto outcome = proc::runChecked(program);
  if (!outcome) {
    return std::unexpected(wrapf(outcome.error(), "wg {}: {}", subcommand, outcome.error()));
  }
  return std::string(text::trimSpace(outcome->out));
}

}  // namespace

Result<void> installWireGuard() {
  return std::unexpected(errorf("WireGuard is only supported on Linux"));
}

Result<std::pair<std::string, std::string>> generateWireGuardKeypair() {
  auto privateKey = wg("genkey", nullptr);
  if (!privateKey) return std::unexpected(privateKey.error());
  auto publicKey = wg("pubkey", &*privateKey);
  if (!publicKey) return std::unexpected(publicKey.error());
  return std::pair{std::move(*privateKey), std::move(*publicKey)};
}

Result<void> configureWireGuard(const Config& cfg) {
  if (cfg.WireGuardIP.empty() || cfg.WGHubPublicKey.empty() || cfg.WGHubEndpoint.empty() ||
      cfg.WireGuardPrivateKey.empty()) {
    return {};
  }
  return installWireGuard();
}
