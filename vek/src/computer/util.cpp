/*
 * Supplies the hashing, clock and text helpers that the session and the X11 back end build on. The
 * functions share no state; stable_hash alone has an inner part, SipState, which it feeds eight
 * bytes at a time.
 */
#include "computer/util.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vek::computer::util {

namespace {

// b must lie between 1 and 63, since shifting a 64-bit value by 64 is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ull;
  std::uint64_t v1 = 0x646f72616e646f6dull;
  std::uint64_t v2 = 0x6c7967656e657261ull;
  std::uint64_t v3 = 0x7465646279746573ull;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void block(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

std::string stable_hash(std::string_view text) {
  // The key is all zero, so the key words leave the initial constants as
  // they are. The 0xFF byte ends the text, as a hasher writing a string does.
  std::string bytes(text);
  bytes.push_back(static_cast<char>(0xff));
  SipState s;
  const std::size_t len = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= std::uint64_t(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
    s.block(m);
  }
  // The last word holds the zero to seven leftover bytes, lowest first, with the length in its top
  // byte. For "abc" the length is 4 with the end byte, giving 0x04000000ff636261.
  std::uint64_t last = std::uint64_t(len & 0xff) << 56;
  for (std::size_t k = 0; i + k < len; ++k) last |= std::uint64_t(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
  s.block(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return fmt::format("{:016x}", s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// "Café 2" becomes "Caf--2": the two bytes of "é" give one dash and the space another. A stray
// continuation byte gets a dash of its own.
std::string sanitize(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('-');
      // One "-" per character: skip the continuation bytes of a UTF-8 sequence.
      if (c >= 0xc0)
        while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xc0) == 0x80) ++i;
    }
  }
  return out;
}

// A value that is no object, an absent key and a non-string entry all give the same error; an
// empty string is accepted.
std::expected<std::string, std::string> str_field(const nlohmann::json& value, std::string_view key) {
  if (value.is_object()) {
    auto it = value.find(std::string(key));
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected(fmt::format("missing {}", key));
}

std::string quoted(std::string_view text) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vek::computer::util
