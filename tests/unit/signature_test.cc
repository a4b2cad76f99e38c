#include "signature.h"

#include <openssl/evp.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::sys_time;
using Nanos = std::chrono::nanoseconds;

// An Ed25519 key pair from the seed 00 01 02 ... 1f, and a signature of the
// worked example's digest made with it by an independent implementation.
constexpr const char* serverKey = "A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=";
constexpr const char* exampleSignature =
    "eCDRUPTXPhCDodm8SSq4/9Fv1fIoXRVSg8UzAksEC+YgnVgWK1pX0NFYQhxupdTpWnncCr0K9yNXv2aKqak0DA==";

const sys_time<Nanos> issued = sys_days(std::chrono::year{2025} / 3 / 7) + 9h + 5min + 1s;

serverCommand example() {
  return {.ID = "c1",
          .DeviceID = "d1",
          .Type = "info",
          .Payload = "{}",
          .Signature = exampleSignature,
          .Nonce = "n",
          .IssuedAt = "2025-03-07T09:05:01Z"};
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Signs the command's digest with the seed-00..1f key, as the control plane does.
std::string sign(const serverCommand& cmd) {
  unsigned char seed[32];
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(i);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
  const auto digest = commandDigest(cmd);
  std::string sig(64, '\0');
  size_t length = sig.size();
  EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &length,
                           digest.data(), digest.size()),
            1);
  return base64(sig);
}

std::string errorOf(const Result<void>& r) {
  return r ? "" : r.error().message;
}

TEST(Signature, WorkedExampleBytesAndDigest) {
  const std::string expected("\0\0\0\2c1\0\0\0\2d1\0\0\0\4info\0\0\0\1n\0\0\0\2{}", 31);
  EXPECT_EQ(signedFields(example()), expected);
  const auto digest = commandDigest(example());
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, "28d537b5595d9d45ea3dad37c50fbdb611387e184b0fee8322dedb6ecd940e2a");

  // The length prefixes keep field boundaries apart.
  serverCommand a = example(), b = example();
  a.ID = "ab", a.DeviceID = "c";
  b.ID = "a", b.DeviceID = "bc";
  EXPECT_NE(commandDigest(a), commandDigest(b));
}

TEST(Signature, AcceptsTheControlPlanesSignature) {
  EXPECT_EQ(errorOf(verifyServerSignature(serverKey, example(), issued)), "");
  // Signed here with the same key gives the same (deterministic) signature.
  EXPECT_EQ(sign(example()), exampleSignature);
  // Against the real clock, a freshly issued command passes.
  serverCommand fresh = example();
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  fresh.IssuedAt = stamp;
  fresh.Signature = sign(fresh);
  EXPECT_EQ(errorOf(verifyServerSignature(serverKey, fresh)), "");
}

TEST(Signature, ChecksInOrderWithTheirTexts) {
  struct Case {
    const char* name;
    std::string key;
    void (*change)(serverCommand&);
    std::string error;
  };
  const std::string key = serverKey;
  const std::vector<Case> cases = {
      {"empty key", "", [](serverCommand&) {}, "invalid server public key"},
      {"31-byte key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", [](serverCommand&) {},
       "invalid server public key"},
      {"33-byte key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", [](serverCommand&) {},
       "invalid server public key"},
      {"key outside the alphabet", "A6EHv-POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=",
       [](serverCommand&) {}, "invalid server public key"},
      {"neither signature nor time", key,
       [](serverCommand& c) { c.Signature = "", c.IssuedAt = ""; }, "signature required"},
      {"signature not Base64", key, [](serverCommand& c) { c.Signature = "not base64!"; },
       "invalid signature encoding"},
      {"no issue time", key, [](serverCommand& c) { c.IssuedAt = ""; },
       "IssuedAt timestamp required"},
      {"issue time without zone", key, [](serverCommand& c) { c.IssuedAt = "2025-03-07T09:05:01"; },
       "invalid IssuedAt timestamp: parsing time \"2025-03-07T09:05:01\": missing time zone"},
      {"too old", key, [](serverCommand& c) { c.IssuedAt = "2025-03-07T08:59:30.5Z"; },
       "command timestamp outside valid window (age: 5m30.5s)"},
      {"too far ahead", key, [](serverCommand& c) { c.IssuedAt = "2025-03-07T09:06:31Z"; },
       "command timestamp outside valid window (age: -1m30s)"},
      {"a day old", key, [](serverCommand& c) { c.IssuedAt = "2025-03-06T07:02:00.433+01:00"; },
       "command timestamp outside valid window (age: 27h3m0.567s)"},
      {"year one", key, [](serverCommand& c) { c.IssuedAt = "0001-01-01T00:00:00Z"; },
       "command timestamp outside valid window (age: 2562047h47m16.854775807s)"},
      {"63-byte signature", key, [](serverCommand& c) { c.Signature = c.Signature.substr(0, 84); },
       "signature verification failed"},
      {"changed ID", key, [](serverCommand& c) { c.ID = "c2"; }, "signature verification failed"},
      {"changed DeviceID", key, [](serverCommand& c) { c.DeviceID = "d2"; },
       "signature verification failed"},
      {"changed Type", key, [](serverCommand& c) { c.Type = "exec"; },
       "signature verification failed"},
      {"changed Nonce", key, [](serverCommand& c) { c.Nonce = "m"; },
       "signature verification failed"},
      {"changed Payload", key, [](serverCommand& c) { c.Payload = "{ }"; },
       "signature verification failed"},
      {"another key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", [](serverCommand&) {},
       "signature verification failed"},
  };
  for (const auto& c : cases) {
    serverCommand cmd = example();
    c.change(cmd);
    EXPECT_EQ(errorOf(verifyServerSignature(c.key, cmd, issued)), c.error) << c.name;
  }
}

TEST(Signature, WindowIsInclusiveToTheNanosecond) {
  serverCommand cmd = example();
  cmd.IssuedAt = "2025-03-07T09:05:01.000000001Z";
  const auto at = issued + 1ns;
  EXPECT_EQ(errorOf(verifyServerSignature(serverKey, cmd, at + 300s)), "");
  EXPECT_EQ(errorOf(verifyServerSignature(serverKey, cmd, at + 300s + 1ns)),
            "command timestamp outside valid window (age: 5m0.000000001s)");
  EXPECT_EQ(errorOf(verifyServerSignature(serverKey, cmd, at - 60s)), "");
  EXPECT_EQ(errorOf(verifyServerSignature(serverKey, cmd, at - 60s - 1ns)),
            "command timestamp outside valid window (age: -1m0.000000001s)");
}

TEST(Base64, StrictStandardAlphabetWithPadding) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9v", true, "foo"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"Zg", false, ""},            // padding missing
      {"Zg=", false, ""},           // length not a multiple of four
      {"Z===", false, ""},          // too much padding
      {"Zg==Zm9v", false, ""},      // data after padding
      {"Zm=v", false, ""},          // padding inside a group
      {"-_-_", false, ""},          // URL alphabet
      {"Zm9v\n", false, ""},        // line ends are not skipped
      {"Zm 9v", false, ""},         // nor spaces
      {"Zm9v\xc3\xa4", false, ""},  // nor anything outside ASCII
  };
  for (const auto& c : cases) {
    const auto decoded = decodeBase64(c.in);
    ASSERT_EQ(decoded.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*decoded, c.out) << c.in;
    }
  }
}

TEST(RFC3339, ZonesFractionsAndRejects) {
  const auto base = parseRFC3339("2025-03-07T09:05:01Z");
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(base->seconds, 1741338301);
  EXPECT_EQ(base->nanos, 0);

  const auto offset = parseRFC3339("2025-03-07T10:05:01.123456789+01:00");
  ASSERT_TRUE(offset.has_value());
  EXPECT_EQ(offset->seconds, 1741338301);
  EXPECT_EQ(offset->nanos, 123456789);

  const auto west = parseRFC3339("2025-03-06T23:35:01.5-09:30");
  ASSERT_TRUE(west.has_value());
  EXPECT_EQ(west->seconds, 1741338301);
  EXPECT_EQ(west->nanos, 500000000);

  // Digits after the ninth are ignored, not rounded.
  const auto long_fraction = parseRFC3339("2025-03-07T09:05:01.9999999999Z");
  ASSERT_TRUE(long_fraction.has_value());
  EXPECT_EQ(long_fraction->nanos, 999999999);

  const auto leap = parseRFC3339("2024-02-29T00:00:00Z");
  ASSERT_TRUE(leap.has_value());

  for (const char* bad : {"2025-03-07T09:05:01", "2025-03-07 09:05:01Z", "2025-03-07T09:05:01z",
                          "2025-02-29T00:00:00Z", "2025-13-01T00:00:00Z", "2025-03-07T24:00:00Z",
                          "2025-03-07T09:60:00Z", "2025-03-07T09:05:60Z", "2025-03-07T09:05:01.Z",
                          "2025-03-07T09:05:01+0100", "2025-03-07T09:05:01+01:60",
                          "2025-03-07T09:05:01Z ", "25-03-07T09:05:01Z", "2025-3-7T09:05:01Z"}) {
    EXPECT_FALSE(parseRFC3339(bad).has_value()) << bad;
  }
}

}  // namespace
