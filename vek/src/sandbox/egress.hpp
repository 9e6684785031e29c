#pragma once

// The egress guard of the web tools: a host is reached only when every
// address it resolves to is public, and only at those addresses; only text
// answers are handed on.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek::sandbox::egress {

// An IPv4 (4 bytes) or IPv6 (16 bytes) address in network order.
struct IpAddress {
  std::vector<uint8_t> bytes;
  bool is_v4() const { return bytes.size() == 4; }
  // "127.0.0.1", "::1".
  std::string text() const;
};

struct SocketAddress {
  IpAddress ip;
  uint16_t port = 0;
};

// An address literal (IPv4 dotted quad or IPv6 without brackets).
std::optional<IpAddress> parse_ip(std::string_view text);

// False for addresses of this machine, the local network, link-local,
// multicast, documentation and reserved ranges, also when an IPv6 address
// carries such an IPv4 address inside it (::ffff:a.b.c.d, ::a.b.c.d,
// 64:ff9b::/96, 2002::/16).
bool is_public_ip(const IpAddress& address);

// Every address `host` resolves to, each with `port`, when all are public;
// else the refusal text. An address literal is taken as it stands.
std::expected<std::vector<SocketAddress>, std::string> resolve_public(std::string_view host, uint16_t port);

// The pins that make an HTTP request for `host:port` connect to exactly
// these addresses ("host:port:address").
std::string pin_for(std::string_view host, uint16_t port, const std::vector<SocketAddress>& addresses);

// Whether an answer's Content-Type (empty when absent) is text the model may
// read.
bool content_type_allowed(std::string_view value);

// The name resolver behind resolve_public: a host name to addresses, or the
// resolver's error text. Tests replace it to map names to their own
// servers; the answers still pass the public-address check unless `trusts`
// says the name's answers are to be taken as they are, which only test
// programs do.
struct Resolver {
  std::function<std::expected<std::vector<IpAddress>, std::string>(std::string_view host)> lookup;
  std::function<bool(std::string_view host)> trusts;
};
void set_resolver(Resolver resolver);
void reset_resolver();

}  // namespace vek::sandbox::egress
