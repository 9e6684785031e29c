#pragma once

// The built-in HTTP/1.1 carrier for plain http:// requests that go straight
// to their server. Loading and starting libcurl costs several times what
// starting `vek` does, so the requests to local model servers, which need
// neither TLS nor a proxy, skip it. Anything this carrier does not handle
// (https, proxies, user names in URLs, unusual URL forms) is left to libcurl.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "http/exchange.hpp"

namespace vek::http::detail {

// The proxy the environment names for a URL ("" for none; loopback servers
// and direct clients never use one) and the list of hosts exempt from it.
struct ProxyChoice {
  std::string proxy;
  std::string no_proxy;
};
ProxyChoice proxy_for(std::string_view url, bool direct);

// Whether `host` (as written in a URL, IPv6 literals in brackets) is exempt
// from the proxy by a no-proxy list: "*", a domain that is the host or one
// of its parents (a leading dot ignored), or an IP address or CIDR block
// holding it. Only ever says yes where libcurl would too.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

// A plain http URL in the simple form this carrier sends as it is.
struct PlainTarget {
  std::string host;   // lower case; an IPv6 literal keeps its brackets
  uint16_t port = 80;
  std::string target; // path and query, as sent in the request line
};
// Nothing when the URL is not http or has anything unusual (user name,
// dot segments, bytes that would need escaping, shortened IPv4 forms, ...).
std::optional<PlainTarget> plain_target(std::string_view url);

// Whether the method and every header name are tokens and no header value
// holds a line break or NUL byte (others are left to libcurl's handling).
bool plain_request(const ClientOptions& options, const Request& request);

// Starts connecting to `target` without waiting, when its host is an IP
// literal or localhost, and keeps the connection for the next send_plain to
// the same host and port (for a few seconds). At most a few are kept.
void preconnect_plain(const PlainTarget& target);

// Sends the request over a new connection (or one preconnect_plain opened,
// when it is still open and was never used) and reads the answer's head.
Outcome<std::unique_ptr<Exchange>> send_plain(const ClientOptions& options, const PlainTarget& target,
                                              Request& request);

}  // namespace vek::http::detail
