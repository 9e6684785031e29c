#pragma once

// URLs as the HTTP client reads them: parsing, resolving a reference
// against a base, and the default port of a scheme.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vek::http {

struct Url {
  std::string scheme;  // lower case
  std::string user;
  std::string password;
  std::string host;    // lower case; an IPv6 literal keeps its brackets
  std::optional<uint16_t> port;  // written in the URL
  std::string path;    // "/" for a bare origin
  std::string text;    // the whole URL, normalised

  // The written port, else the scheme's default (0 when it has none).
  uint16_t effective_port() const;
  // The host without the brackets of an IPv6 literal.
  std::string bare_host() const;
};

// An absolute URL; the error is the parser's text.
std::expected<Url, std::string> parse_url(std::string_view text);
// `reference` read against `base` (an absolute reference stands alone).
std::expected<Url, std::string> resolve_url(const Url& base, std::string_view reference);

// 80 for http and ws, 443 for https and wss, 21 for ftp, else 0.
uint16_t default_port(std::string_view scheme);

}  // namespace vek::http
