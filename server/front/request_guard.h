// Which requests the server accepts from where: a web page the user happens
// to visit must not be able to drive the local server (DNS rebinding through
// a foreign Host name, cross-site requests carrying a foreign Origin).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vnxp {

// "localhost", "*.localhost", 127.x.y.z or [::1], with an optional port.
bool is_loopback_host(const std::string& host_header);
// Whether the bind address only reaches this machine.
bool is_loopback_bind(const std::string& bind_host);

struct GuardVerdict {
  int status = 0;  // 0: accepted
  std::string message;
};

// Host must name this machine (loopback name, or when bound to another
// address, an IP literal or the bind address itself); an Origin, when
// present, must be a loopback web origin; a POST body must be JSON.
GuardVerdict check_request(const std::string& bind_host, const std::string& method, const std::string& host,
                           bool has_host, const std::string& origin, bool has_origin,
                           const std::string& content_type, bool has_body);

// A request body must state its length, and that length must be at most
// `max_bytes`: the HTTP layer reads a body whole into memory before any
// handler runs, and a body sent in chunks has no length to check up front.
// `content_length` is the header's value (empty when absent).
GuardVerdict check_body_size(const std::string& content_length, bool has_transfer_encoding, uint64_t max_bytes);

// Every header name must be a token: letters, digits and !#$%&'*+-.^_`|~.
// A name with a space before its colon, or any other character, is
// refused (400): this server and a proxy in front of it could read it as
// different headers.
GuardVerdict check_header_names(const std::vector<std::string>& names);

// A request whose method carries a body (POST, PUT, PATCH) must say its
// length: without one it is answered 411 at once, instead of waiting for a
// body whose end cannot be known.
GuardVerdict check_length_given(const std::string& method, bool has_content_length, bool has_transfer_encoding);

}  // namespace vnxp
