/*
 * Judges parts of an HTTP request from their text alone: status 0 lets it pass, any other status
 * comes with the message to answer. Host, Origin and bind address all end in one loopback test on
 * a lower-cased name, with no DNS lookup. Host and Origin first pass through a parser that drops
 * the port and gives an empty name for a malformed value, which callers must treat as a refusal.
 * The checks keep no state between calls, and within each one the first failure decides.
 */
#include "server/front/request_guard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace vnxp {

namespace {

// Taking each char as unsigned matters: std::tolower is undefined for negative values, which bytes
// from 0x80 up can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The host part of "name", "name:port", "[v6]" or "[v6]:port"; empty when malformed.
std::string host_part(const std::string& host_header) {
  const std::string h = lower(host_header);
  if (h.empty()) return {};
  if (h[0] == '[') {
    // The brackets keep the colons of an IPv6 address apart from the port's: "[::1]:8765" has its
    // "]" at 4, so 3 characters from index 1 give "::1".
    const size_t close = h.find(']');
    if (close == std::string::npos) return {};
    const std::string rest = h.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return {};
    return h.substr(1, close - 1);
  }
  // Without brackets the first colon ends the name, so a bare "::1" leaves ":1" as its port and
  // comes out empty.
  const size_t colon = h.find(':');
  const std::string name = colon == std::string::npos ? h : h.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string port = h.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
      return {};
  }
  return name;
}

// inet_pton takes only a full dotted quad, so "127.0.0.1.evil.example" is no address.
bool is_ipv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool is_ipv6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

bool loopback_name(const std::string& name) {
  // The leading dot in the suffix keeps a name such as "notlocalhost" out.
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  // The prefix alone would also match a DNS name starting with "127."; it counts only once the
  // whole text has parsed as an address.
  if (is_ipv4(name)) return name.starts_with("127.");
  if (is_ipv6(name)) {
    in6_addr a{};
    inet_pton(AF_INET6, name.c_str(), &a);
    // Compares the parsed bytes, so "0:0:0:0:0:0:0:1" passes just as "::1" does.
    return IN6_IS_ADDR_LOOPBACK(&a);
  }
  return false;
}

bool loopback_origin(const std::string& origin) {
  const std::string o = lower(origin);
  std::string rest;
  if (o.starts_with("http://")) {
    rest = o.substr(7);
  } else if (o.starts_with("https://")) {
    rest = o.substr(8);
  } else {
    return false;
  }
  // An origin is scheme, host and port only; a path or user info before "@" is refused, even a
  // lone trailing slash.
  if (rest.find('/') != std::string::npos || rest.find('@') != std::string::npos) return false;
  const std::string name = host_part(rest);
  return !name.empty() && loopback_name(name);
}

}  // namespace

bool is_loopback_host(const std::string& host_header) {
  const std::string name = host_part(host_header);
  return !name.empty() && loopback_name(name);
}

bool is_loopback_bind(const std::string& bind_host) {
  const std::string h = lower(bind_host);
  // A bind address carries no port, so it skips host_part, which would reject a bare "::1".
  return loopback_name(h.starts_with("[") && h.ends_with("]") ? h.substr(1, h.size() - 2) : h);
}

GuardVerdict check_request(const std::string& bind_host, const std::string& method, const std::string& host,
                           bool has_host, const std::string& origin, bool has_origin,
                           const std::string& content_type, bool has_body) {
  // An absent Host passes, but a present and empty one is refused, which is why `has_host` is
  // separate from the text.
  if (has_host && !is_loopback_host(host)) {
    bool accepted = false;
    if (!is_loopback_bind(bind_host)) {
      // Bound to a reachable address on purpose: IP literals cannot be
      // rebound by DNS, and the bind address names this machine.
      const std::string name = host_part(host);
      // host_part has already lower-cased `name`, so the bind address must be lowered too before
      // they are compared.
      accepted = !name.empty() && (is_ipv4(name) || is_ipv6(name) || name == lower(bind_host));
    }
    if (!accepted)
      return {403, "Host '" + host + "' is not a local address; connect through 127.0.0.1 or localhost."};
  }
  if (has_origin && !loopback_origin(origin))
    return {403, "Requests from the web origin '" + origin +
                     "' are refused; call the server from a local program, not from a web page."};
  if (method == "POST" && has_body) {
    const std::string ct = lower(content_type);
    // Parameters are cut off first: "application/json ; charset=utf-8" leaves "application/json ",
    // whose trailing space the comparison below drops. Without a ";" the whole value is kept.
    const std::string media = ct.substr(0, ct.find(';'));
    if (media.find_first_not_of(' ') == std::string::npos ||
        media.substr(0, media.find_last_not_of(' ') + 1) != "application/json")
      return {415, "Request bodies must be JSON; send them with Content-Type: application/json."};
  }
  return {};
}

GuardVerdict check_body_size(const std::string& content_length, bool has_transfer_encoding, uint64_t max_bytes) {
  const std::string limit = fmt::format("{} MiB", max_bytes >> 20);
  if (has_transfer_encoding)
    return {411, "Request bodies must be sent with a Content-Length header (at most " + limit + ")."};
  if (content_length.empty()) return {};
  // Digits only; anything else is a malformed length.
  if (!std::all_of(content_length.begin(), content_length.end(), [](unsigned char c) { return std::isdigit(c); }))
    return {400, "The Content-Length header is not a number."};
  // Compared as text because the header may exceed 64 bits. Leading zeros go first, so that a
  // longer text means a larger number and equal lengths compare digit by digit: "0033554432"
  // becomes 8 digits and equals a limit of 33554432.
  const size_t first = content_length.find_first_not_of('0');
  const std::string digits = first == std::string::npos ? "0" : content_length.substr(first);
  const std::string max_digits = std::to_string(max_bytes);
  const bool too_large =
      digits.size() > max_digits.size() || (digits.size() == max_digits.size() && digits > max_digits);
  if (too_large) return {413, "The request body is larger than the server accepts (" + limit + ")."};
  return {};
}

GuardVerdict check_header_names(const std::vector<std::string>& names) {
  static const std::string kTokenMarks = "!#$%&'*+-.^_`|~";
  for (const std::string& name : names) {
    // all_of is true for an empty name, hence the separate test. The 0x80 bound keeps a locale's
    // isalnum from admitting bytes outside ASCII.
    const bool token = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
      return (c < 0x80 && std::isalnum(c) != 0) || kTokenMarks.find(static_cast<char>(c)) != std::string::npos;
    });
    if (!token)
      return {400, "a header name holds a character header names cannot hold (a space before the colon, a control "
                   "character or another separator)"};
  }
  return {};
}

GuardVerdict check_length_given(const std::string& method, bool has_content_length, bool has_transfer_encoding) {
  // A chunked request passes here; check_body_size is what refuses it.
  if ((method == "POST" || method == "PUT" || method == "PATCH") && !has_content_length && !has_transfer_encoding)
    return {411, "a request with a body needs a Content-Length header"};
  return {};
}

}  // namespace vnxp
