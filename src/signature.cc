#include "signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <limits>
#include <memory>

#include "text.h"

namespace {

constexpr size_t ed25519KeyBytes = 32;
constexpr size_t ed25519SignatureBytes = 64;
constexpr int64_t nanosPerSecond = 1'000'000'000;

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

void appendField(std::string& out, std::string_view field) {
  const auto n = static_cast<uint32_t>(field.size());
  out += static_cast<char>((n >> 24) & 0xFF);
  out += static_cast<char>((n >> 16) & 0xFF);
  out += static_cast<char>((n >> 8) & 0xFF);
  out += static_cast<char>(n & 0xFF);
  out += field;
}

// Reads exactly `width` digits at `pos`.
bool digits(std::string_view s, size_t pos, size_t width, int& value) {
  if (pos + width > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

Error timeError(std::string_view text, std::string_view reason) {
  return errorf("parsing time {}: {}", text::quote(text), reason);
}

timestamp fromClock(std::chrono::sys_time<std::chrono::nanoseconds> now) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  return {seconds.time_since_epoch().count(), static_cast<int32_t>((now - seconds).count())};
}

// later − earlier in nanoseconds, held at the ends of the range instead of overflowing.
std::chrono::nanoseconds difference(timestamp later, timestamp earlier) {
  constexpr int64_t maxSeconds = std::numeric_limits<int64_t>::max() / nanosPerSecond - 1;
  const int64_t seconds = later.seconds - earlier.seconds;
  if (seconds > maxSeconds) return std::chrono::nanoseconds::max();
  if (seconds < -maxSeconds) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(seconds * nanosPerSecond + (later.nanos - earlier.nanos));
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519Verify(const std::string& publicKey, const std::string& signature,
                   const std::array<unsigned char, 32>& message) {
  if (signature.size() != ed25519SignatureBytes) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
      publicKey.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = key && ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), message.data(), message.size()) == 1;
  // A failed verification leaves entries on this thread's error queue; they
  // must not surface later in an unrelated TLS call.
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace

Result<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(errorf("illegal base64 data: bad length"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    size_t padding = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        ++padding;
        v[j] = 0;
        continue;
      }
      // Data after padding, or any character outside the alphabet.
      if (padding > 0 || (v[j] = base64Value(c)) < 0) {
        return std::unexpected(errorf("illegal base64 data at input byte {}", i + j));
      }
    }
    const uint32_t group = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                           static_cast<uint32_t>(v[2]) << 6 | static_cast<uint32_t>(v[3]);
    out += static_cast<char>((group >> 16) & 0xFF);
    if (padding < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

Result<timestamp> parseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s.size() < 8 || s[7] != '-' || !digits(s, 8, 2, day) || s.size() < 11 || s[10] != 'T' ||
      !digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, minute) ||
      s.size() < 17 || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::unexpected(timeError(s, "not of the form 2006-01-02T15:04:05Z07:00"));
  }
  if (month < 1 || month > 12) return std::unexpected(timeError(s, "month out of range"));
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::unexpected(timeError(s, "day out of range"));
  if (hour > 23) return std::unexpected(timeError(s, "hour out of range"));
  if (minute > 59) return std::unexpected(timeError(s, "minute out of range"));
  if (second > 59) return std::unexpected(timeError(s, "second out of range"));

  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t count = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++count) {
      if (count < 9) nanos = nanos * 10 + (s[pos] - '0');
    }
    if (count == 0) return std::unexpected(timeError(s, "no digits after the decimal point"));
    for (; count < 9; ++count) nanos *= 10;
  }

  int64_t offsetSeconds = 0;
  if (pos == s.size()) return std::unexpected(timeError(s, "missing time zone"));
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int offHour, offMinute;
    if (!digits(s, pos + 1, 2, offHour) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, offMinute)) {
      return std::unexpected(timeError(s, "bad time zone offset"));
    }
    if (offHour > 23 || offMinute > 59) {
      return std::unexpected(timeError(s, "time zone offset out of range"));
    }
    offsetSeconds = (offHour * 3600 + offMinute * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::unexpected(timeError(s, "bad time zone"));
  }
  if (pos != s.size()) return std::unexpected(timeError(s, "extra text after the time zone"));

  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  return timestamp{days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds, nanos};
}

std::string signedFields(const serverCommand& cmd) {
  std::string out;
  out.reserve(20 + cmd.ID.size() + cmd.DeviceID.size() + cmd.Type.size() + cmd.Nonce.size() +
              cmd.Payload.size());
  appendField(out, cmd.ID);
  appendField(out, cmd.DeviceID);
  appendField(out, cmd.Type);
  appendField(out, cmd.Nonce);
  appendField(out, cmd.Payload);
  return out;
}

std::array<unsigned char, 32> commandDigest(const serverCommand& cmd) {
  const std::string bytes = signedFields(cmd);
  std::array<unsigned char, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

Result<void> verifyServerSignature(std::string_view serverPubKeyB64, const serverCommand& cmd) {
  return verifyServerSignature(serverPubKeyB64, cmd, std::chrono::system_clock::now());
}

Result<void> verifyServerSignature(std::string_view serverPubKeyB64, const serverCommand& cmd,
                                   std::chrono::sys_time<std::chrono::nanoseconds> now) {
  const auto publicKey = decodeBase64(serverPubKeyB64);
  if (!publicKey || publicKey->size() != ed25519KeyBytes) {
    return std::unexpected(errorf("invalid server public key"));
  }
  if (cmd.Signature.empty()) return std::unexpected(errorf("signature required"));
  const auto signature = decodeBase64(cmd.Signature);
  if (!signature) return std::unexpected(errorf("invalid signature encoding"));
  if (cmd.IssuedAt.empty()) return std::unexpected(errorf("IssuedAt timestamp required"));
  const auto issued = parseRFC3339(cmd.IssuedAt);
  if (!issued) {
    return std::unexpected(wrapf(issued.error(), "invalid IssuedAt timestamp: {}", issued.error()));
  }
  const std::chrono::nanoseconds age = difference(fromClock(now), *issued);
  if (age < -std::chrono::nanoseconds(maxCommandLead) ||
      age > std::chrono::nanoseconds(maxCommandAge)) {
    return std::unexpected(
        errorf("command timestamp outside valid window (age: {})", text::compactDuration(age)));
  }
  if (!ed25519Verify(*publicKey, *signature, commandDigest(cmd))) {
    return std::unexpected(errorf("signature verification failed"));
  }
  return {};
}
