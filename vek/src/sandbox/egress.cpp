/*
 * Turns a host and port into the exact socket addresses a request may connect to, or into a
 * refusal text. resolve_public takes a literal as it stands or looks the name up, then passes each
 * answer through is_public_ip, which applies the IPv4 rules of public_v4 to IPv4 addresses
 * embedded in IPv6 as well. pin_for writes the accepted addresses as one string, so that the
 * request need not resolve the name again. The replaceable resolver is the only shared state,
 * guarded by a mutex. content_type_allowed works separately, on the answer's header.
 */
#include "sandbox/egress.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <cstring>
#include <mutex>

namespace vek::sandbox::egress {

namespace {

// Function-local, so a test program's resolver installed before `main`
// finds it built.
struct ResolverState {
  std::mutex mutex;
  Resolver resolver;
};
// The static is built once, on the first call, even when threads race; every caller shares that
// object and must hold `mutex` to touch `resolver`.
ResolverState& resolver_state() {
  static ResolverState state;
  return state;
}

bool public_v4(const uint8_t* a) {
  if (a[0] == 0 || a[0] == 10 || a[0] == 127) return false;
  if (a[0] == 100 && a[1] >= 64 && a[1] <= 127) return false;
  if (a[0] == 169 && a[1] == 254) return false;
  if (a[0] == 172 && a[1] >= 16 && a[1] <= 31) return false;
  if (a[0] == 192 && a[1] == 0 && a[2] == 2) return false;
  if (a[0] == 192 && a[1] == 168) return false;
  if (a[0] == 198 && (a[1] == 18 || a[1] == 19)) return false;
  if (a[0] == 198 && a[1] == 51 && a[2] == 100) return false;
  if (a[0] == 203 && a[1] == 0 && a[2] == 113) return false;
  if (a[0] >= 224) return false;  // multicast, reserved and broadcast
  return true;
}

std::expected<std::vector<IpAddress>, std::string> system_lookup(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A string_view need not end in a null byte, which getaddrinfo relies on.
  const std::string name(host);
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
  std::vector<IpAddress> out;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    IpAddress ip;
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      // Copied out, because freeaddrinfo releases the list before the result is returned.
      ip.bytes.assign(b, b + 4);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      ip.bytes.assign(b, b + 16);
    } else {
      continue;
    }
    out.push_back(std::move(ip));
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

std::string IpAddress::text() const {
  // Zeroed, so an address that is neither 4 nor 16 bytes long gives an empty text.
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_v4()) {
    ::inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  } else if (bytes.size() == 16) {
    ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IpAddress> parse_ip(std::string_view text) {
  const std::string s(text);
  IpAddress ip;
  uint8_t buf[16];
  // inet_pton takes only the full dotted quad: "127.1" is no literal here and goes through the
  // lookup, whose answer is checked in turn.
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
    ip.bytes.assign(buf, buf + 4);
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    ip.bytes.assign(buf, buf + 16);
    return ip;
  }
  return std::nullopt;
}

bool is_public_ip(const IpAddress& address) {
  const std::vector<uint8_t>& b = address.bytes;
  if (address.is_v4()) return public_v4(b.data());
  // Any other length is refused, which also keeps the indexing below in bounds.
  if (b.size() != 16) return false;
  auto zeros = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  // IPv4 carried inside IPv6: mapped (::ffff:0:0/96), compatible (::/96,
  // which also holds :: and ::1), NAT64 (64:ff9b::/96 and 64:ff9b:1::/48)
  // and 6to4 (2002::/16, the IPv4 address in bytes 2..5).
  if (zeros(0, 10) && b[10] == 0xff && b[11] == 0xff) return public_v4(b.data() + 12);
  if (zeros(0, 12)) return public_v4(b.data() + 12);  // also :: and ::1 (0.0.0.0/8)
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) {
    if (zeros(4, 12)) return public_v4(b.data() + 12);
    if (b[4] == 0x00 && b[5] == 0x01) return false;  // local-use NAT64
  }
  if (b[0] == 0x20 && b[1] == 0x02) return public_v4(b.data() + 2);
  // The mask drops the lowest bit, so fc and fd both match.
  if ((b[0] & 0xfe) == 0xfc) return false;                  // unique local fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;  // site-local fec0::/10
  if (b[0] == 0xff) return false;                           // multicast
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
  if (b[0] == 0x01 && b[1] == 0x00 && zeros(2, 8)) return false;                   // discard-only 100::/64
  return true;
}

std::expected<std::vector<SocketAddress>, std::string> resolve_public(std::string_view host, uint16_t port) {
  if (host.empty()) return std::unexpected(std::string("egress blocked: empty host"));
  Resolver resolver;
  {
    // Copied under the lock and used after it is released, so a slow lookup holds up no other
    // thread and may itself call set_resolver.
    ResolverState& state = resolver_state();
    std::lock_guard lock(state.mutex);
    resolver = state.resolver;
  }
  std::vector<IpAddress> ips;
  bool trusted = false;
  if (auto literal = parse_ip(host)) {
    ips.push_back(std::move(*literal));
  } else {
    auto looked_up = resolver.lookup ? resolver.lookup(host) : system_lookup(host);
    if (!looked_up) return std::unexpected(fmt::format("egress blocked: cannot resolve '{}': {}", host, looked_up.error()));
    ips = std::move(*looked_up);
    // Only an installed lookup can be trusted; literals and system answers are always checked.
    trusted = resolver.lookup && resolver.trusts && resolver.trusts(host);
  }
  if (ips.empty()) return std::unexpected(fmt::format("egress blocked: '{}' resolved to no addresses", host));
  std::vector<SocketAddress> out;
  for (IpAddress& ip : ips) {
    // One non-public address refuses the whole host, even after public ones were collected.
    if (!trusted && !is_public_ip(ip))
      return std::unexpected(
          fmt::format("egress blocked: '{}' resolves to non-public IP {} (SSRF/rebinding guard)", host, ip.text()));
    out.push_back({std::move(ip), port});
  }
  return out;
}

std::string pin_for(std::string_view host, uint16_t port, const std::vector<SocketAddress>& addresses) {
  std::string pin = fmt::format("{}:{}:", host, port);
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i) pin += ',';
    pin += addresses[i].ip.is_v4() ? addresses[i].ip.text() : fmt::format("[{}]", addresses[i].ip.text());
  }
  return pin;
}

bool content_type_allowed(std::string_view value) {
  // Parameters are cut off first: "Text/HTML; charset=utf-8" is compared as "text/html". Without a
  // ';', find gives npos and the whole value stays.
  std::string_view head = value.substr(0, value.find(';'));
  while (!head.empty() && std::isspace(static_cast<unsigned char>(head.front()))) head.remove_prefix(1);
  while (!head.empty() && std::isspace(static_cast<unsigned char>(head.back()))) head.remove_suffix(1);
  std::string t(head);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t.empty()) return true;
  if (t.size() < 5) return false;
  // Prefixes let suffixed types through, such as "application/xhtml+xml" and
  // "application/rss+xml".
  for (std::string_view prefix : {"text/", "application/json", "application/ld+json", "application/xml",
                                  "application/xhtml", "application/rss", "application/atom"})
    if (std::string_view(t).starts_with(prefix)) return true;
  return false;
}

void set_resolver(Resolver resolver) {
  ResolverState& state = resolver_state();
  std::lock_guard lock(state.mutex);
  // Applies to later resolve_public calls; one that has already copied the resolver finishes with
  // the old one.
  state.resolver = std::move(resolver);
}

// An empty `lookup` makes resolve_public fall back to system_lookup.
void reset_resolver() { set_resolver({}); }

}  // namespace vek::sandbox::egress
