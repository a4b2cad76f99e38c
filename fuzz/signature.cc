// The command list of a poll answer and each command's verification. Commands
// are checked three ways: as they come (a signature the fuzzer made up must
// never pass), signed by the harness's own control-plane key within the time
// window (must pass, and fail once any signed byte changes or the issue time
// leaves the window), and against a key taken from the input (must not crash).
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "check.h"
#include "daemon.h"
#include "signature.h"

namespace {

using nanos = std::chrono::nanoseconds;
using sysTime = std::chrono::sys_time<nanos>;

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The control plane's key pair, made from a fixed seed.
struct ControlPlane {
  EVP_PKEY* key = nullptr;
  std::string publicKeyB64;

  ControlPlane() {
    unsigned char seed[32];
    for (unsigned i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    unsigned char pub[32];
    size_t pubLength = sizeof pub;
    FUZZ_CHECK(key != nullptr && EVP_PKEY_get_raw_public_key(key, pub, &pubLength) == 1);
    publicKeyB64 = base64({reinterpret_cast<const char*>(pub), pubLength});
  }

  std::string sign(const serverCommand& cmd) const {
    const auto digest = commandDigest(cmd);
    unsigned char sig[64];
    size_t sigLength = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    FUZZ_CHECK(ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
               EVP_DigestSign(ctx, sig, &sigLength, digest.data(), digest.size()) == 1);
    EVP_MD_CTX_free(ctx);
    return base64({reinterpret_cast<const char*>(sig), sigLength});
  }
};

const ControlPlane& controlPlane() {
  static const ControlPlane cp;
  return cp;
}

uint64_t hashOf(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

// The issue time as a clock reading, when it fits one.
std::optional<sysTime> asClock(const timestamp& t) {
  constexpr int64_t limit = 4'000'000'000;  // about year 2096 either side of 1970
  if (t.seconds > limit || t.seconds < -limit) return std::nullopt;
  return sysTime(nanos(t.seconds * 1'000'000'000 + t.nanos));
}

// RFC 3339 in UTC with nine fractional digits.
std::string formatUTC(const timestamp& t) {
  const auto days = std::chrono::floor<std::chrono::days>(
      std::chrono::sys_seconds(std::chrono::seconds(t.seconds)));
  const std::chrono::year_month_day date(days);
  const int64_t secondOfDay = t.seconds - days.time_since_epoch().count() * 86400;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%09dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long long>(secondOfDay / 3600),
                static_cast<long long>(secondOfDay / 60 % 60),
                static_cast<long long>(secondOfDay % 60), t.nanos);
  return buf;
}

void checkTime(std::string_view text) {
  auto t = parseRFC3339(text);
  if (!t) return;
  FUZZ_CHECK(t->nanos >= 0 && t->nanos < 1'000'000'000);
  // Years 0000 to 9999 with offsets of under a day stay within these bounds.
  FUZZ_CHECK(t->seconds > -62'300'000'000 && t->seconds < 253'500'000'000);
  if (t->seconds < -62'167'219'200 || t->seconds >= 253'402'300'800)
    return;  // outside 0000-9999 UTC
  auto again = parseRFC3339(formatUTC(*t));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->seconds == t->seconds && again->nanos == t->nanos);
}

void checkBase64(std::string_view text) {
  auto decoded = decodeBase64(text);
  if (!decoded) return;
  const size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  FUZZ_CHECK(decoded->size() == text.size() / 4 * 3 - padding);
  // Bits beyond the last whole byte may be set in a final group; apart from
  // those, encoding gives the text back.
  const std::string encoded = base64(*decoded);
  FUZZ_CHECK(encoded.size() == text.size());
  const size_t sure = text.empty() ? 0 : text.size() - 1 - padding;
  FUZZ_CHECK(encoded.compare(0, sure, text.substr(0, sure)) == 0);
  auto back = decodeBase64(encoded);
  FUZZ_CHECK(back.has_value() && *back == *decoded);
}

void checkCommand(const serverCommand& given) {
  const ControlPlane& cp = controlPlane();
  const auto issued = parseRFC3339(given.IssuedAt);
  const auto clock = issued ? asClock(*issued) : std::nullopt;
  const sysTime now =
      clock ? *clock + std::chrono::seconds(10) : sysTime(nanos(1'741'338'301'000'000'000));

  // As received: a signature passes exactly when the control plane made it
  // (compared as bytes: unused bits of the last Base64 group do not count).
  const auto received = decodeBase64(given.Signature);
  const auto made = decodeBase64(cp.sign(given));
  const bool genuine = received && made && *received == *made;
  const bool passed = verifyServerSignature(cp.publicKeyB64, given, now).has_value();
  if (passed) FUZZ_CHECK(genuine);
  if (genuine && clock) FUZZ_CHECK(passed);
  // Any key text at all.
  (void)verifyServerSignature(given.Nonce, given, now);

  // Signed by the control plane.
  serverCommand cmd = given;
  cmd.Signature = cp.sign(cmd);
  if (!clock) {
    FUZZ_CHECK(!verifyServerSignature(cp.publicKeyB64, cmd, now));
    return;
  }
  const sysTime at = *clock;
  auto passes = [&](sysTime when) {
    return verifyServerSignature(cp.publicKeyB64, cmd, when).has_value();
  };
  FUZZ_CHECK(passes(at));
  FUZZ_CHECK(passes(at + std::chrono::seconds(300)));
  FUZZ_CHECK(passes(at - std::chrono::seconds(60)));
  FUZZ_CHECK(!passes(at + std::chrono::seconds(300) + nanos(1)));
  FUZZ_CHECK(!passes(at - std::chrono::seconds(60) - nanos(1)));
  const int64_t offset = static_cast<int64_t>(hashOf(cmd.ID) % 720'000'000'001) - 120'000'000'000;
  FUZZ_CHECK(passes(at + nanos(offset)) ==
             (offset >= -60'000'000'000 && offset <= 300'000'000'000));

  // One changed byte in any signed field breaks the signature.
  const uint64_t h = hashOf(cmd.Payload + cmd.Nonce);
  std::string* fields[] = {&cmd.ID, &cmd.DeviceID, &cmd.Type, &cmd.Nonce, &cmd.Payload};
  std::string& field = *fields[h % 5];
  if (field.empty()) {
    field = "x";
  } else {
    field[(h >> 8) % field.size()] ^= static_cast<char>(1 + (h >> 16) % 255);
  }
  auto refused = verifyServerSignature(cp.publicKeyB64, cmd, at);
  FUZZ_CHECK(!refused && refused.error().message == "signature verification failed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  checkBase64(text);
  checkTime(text);
  auto commands = decodeCommands(text);
  if (!commands) return 0;
  for (const auto& cmd : *commands) {
    checkBase64(cmd.Signature);
    checkTime(cmd.IssuedAt);
    checkCommand(cmd);
  }
  return 0;
}
