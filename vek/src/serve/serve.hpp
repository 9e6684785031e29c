#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/loaded_config.hpp"
#include "error/error.hpp"

// `vek serve`: the app-server over HTTP with event streams, or over
// standard input and output.
namespace vek::serve {

struct Options {
  uint16_t port = 8791;
  bool stdio = false;
  // The address the HTTP transport binds; beyond loopback a bearer token
  // (VEK_SERVE_TOKEN) is required.
  std::string host = "127.0.0.1";
  // Served turns use the user's own permission mode and allow rules, and
  // the user's memory; both off unless asked for (see serve::ServePolicy).
  bool user_permissions = false;
  bool memory = false;
};

// localhost, ::1 or an IPv4 literal in 127.0.0.0/8 (a DNS name such as
// 127.0.0.1.example.com is not one).
bool is_loopback_name(std::string_view host);
// VEK_SERVE_TOKEN, empty when unset.
std::string serve_token();
// Refuses an HTTP bind beyond loopback without a token (by default the
// one in the environment).
Result<void> check_bind(const Options& options);
Result<void> check_bind(const Options& options, const std::string& token);

// Returns when the transport ends (end of input for standard input/output).
Result<void> run(config::LoadedConfig config, const Options& options);

// The standard-input/output loop on the given descriptors.
Result<void> run_stdio(int in_fd, int out_fd);

// The HTTP transport; returns only on a start-up failure.
Result<void> run_http(const Options& options);

}  // namespace vek::serve
