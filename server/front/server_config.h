// Start-up settings of varnix-server: command line and key=value file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vnxp {

inline constexpr int32_t kDefaultPort = 8765;
inline constexpr const char* kDefaultHost = "127.0.0.1";

struct ServerConfig {
  std::string host = kDefaultHost;
  int32_t port = kDefaultPort;
  std::string model;
};

// The command line read into settings; `error_arg` names the first argument
// that was not understood (empty when all were).
struct CommandLine {
  ServerConfig config;
  std::string config_path;
  std::string error_arg;
};

// Copy without leading and trailing space, tab, line feed and carriage return.
std::string trim(const std::string& text);
// The base-10 integer at the start of `text` (leading white space and a sign
// accepted, trailing characters ignored). Throws std::invalid_argument when
// there is no number and std::out_of_range when it does not fit 32 bits.
int32_t leading_int(const std::string& text);
// A listening port read as leading_int reads it, 1 to 65535. Throws
// std::invalid_argument when there is no number and std::out_of_range when
// it is outside that range, each message naming `where` (the option or the
// file's key) and the value as given (bounded, control characters dropped).
int32_t parse_port(const std::string& text, const std::string& where);
// Throws as parse_port for a --port value that is not a port.
CommandLine parse_command_line(const std::vector<std::string>& args);
// The defaults overwritten by the keys of the file; an unreadable file gives
// the defaults. Throws as parse_port for a port that is not one.
ServerConfig parse_server_config(const std::string& path);
// The file's settings fill in what the command line left at its default.
ServerConfig merge_server_config(const ServerConfig& cli, const ServerConfig& file);
std::string usage_text();

}  // namespace vnxp
