/*
 * Decides whether the server may listen on the configured host: stdio and loopback hosts pass, and
 * another host needs a non-empty token.
 */
#include <arpa/inet.h>

#include <fmt/format.h>

#include "serve/serve.hpp"
#include "util/env.hpp"

namespace vek::serve {

bool is_loopback_name(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  in_addr addr{};
  return ::inet_pton(AF_INET, std::string(host).c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

std::string serve_token() { return util::env::get("VEK_SERVE_TOKEN").value_or(""); }

Result<void> check_bind(const Options& options) { return check_bind(options, serve_token()); }

Result<void> check_bind(const Options& options, const std::string& token) {
  if (options.stdio) return {};
  if (!is_loopback_name(options.host) && token.empty())
    return Unexpected(Error::cli(fmt::format("binding {} beyond loopback needs a token in VEK_SERVE_TOKEN", options.host)));
  return {};
}

}  // namespace vek::serve
