/*
 * Gathers the server's settings from the command line and a config file and merges them into one
 * ServerConfig. Both parsers start from a default config and overwrite what they find, and the
 * merge takes a file value only where the command line still holds its default. Ports from either
 * source go through the same check, which names the source in its error. The file is read line by
 * line as key = value pairs, not by a full YAML parser.
 */
#include "server/front/server_config.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

namespace vnxp {

std::string trim(const std::string& text) {
  const char* ws = " \t\n\r";
  const size_t b = text.find_first_not_of(ws);
  // Text of whitespace alone ends here; substr would throw if given npos as its start. Otherwise "
  // a b " has b = 2 and e = 4, which gives the three characters "a b".
  if (b == std::string::npos) return {};
  const size_t e = text.find_last_not_of(ws);
  return text.substr(b, e - b + 1);
}

// Reads the number at the front and ignores what follows, so "8080abc" gives 8080. Text without a
// leading number makes stoll throw invalid_argument.
int32_t leading_int(const std::string& text) {
  size_t used = 0;
  const long long v = std::stoll(text, &used, 10);
  if (v < INT32_MIN || v > INT32_MAX) throw std::out_of_range("port out of range: " + text);
  return static_cast<int32_t>(v);
}

namespace {

// A value as a message shows it: printable ASCII only, bounded.
std::string shown(const std::string& text) {
  std::string out;
  // Bytes from 0x80 up fail this test whether char is signed or not, so control characters and
  // non-ASCII text never reach the message.
  for (const char c : text)
    if (c >= 0x20 && c < 0x7F) out += c;
  return out.size() <= 40 ? out : out.substr(0, 40) + "...";
}

}  // namespace

int32_t parse_port(const std::string& text, const std::string& where) {
  int32_t port = 0;
  try {
    port = leading_int(text);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(fmt::format("{}: '{}' is not a port number (1 to 65535)", where, shown(text)));
  } catch (const std::out_of_range&) {
    // A number too large to hold becomes -1, so it fails the range check below and gets the same
    // message as 70000.
    port = -1;
  }
  if (port < 1 || port > 65535)
    throw std::out_of_range(fmt::format("{}: {} is outside the ports 1 to 65535", where, shown(text)));
  return port;
}

// Expects the arguments without the program name and stops at the first one it can't use. A
// repeated option keeps its last value.
CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A known option in last place has no value, matches no branch and is reported as the bad
    // argument.
    const bool has_value = i + 1 < args.size();
    if (has_value && a == "--host") {
      cl.config.host = args[++i];
    } else if (has_value && a == "--port") {
      cl.config.port = parse_port(args[++i], "--port");
    } else if (has_value && a == "--model") {
      cl.config.model = args[++i];
    } else if (has_value && a == "--config") {
      cl.config_path = args[++i];
    } else {
      cl.error_arg = a;
      return cl;
    }
  }
  return cl;
}

ServerConfig parse_server_config(const std::string& path) {
  ServerConfig cfg;
  std::ifstream in(path);
  // A file that can't be opened is not an error: the defaults are returned.
  if (!in) return cfg;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    // Section headers are skipped like comments, so a key counts the same under any section.
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    // Quotes protect a '#': "a#b" in quotes yields a#b, and text after the closing quote is
    // dropped. Unquoted values end at the first '#'.
    if (!value.empty() && value[0] == '"') {
      const size_t close = value.find('"', 1);
      value = close == std::string::npos ? value.substr(1) : value.substr(1, close - 1);
    } else {
      const size_t hash = value.find('#');
      if (hash != std::string::npos) value = trim(value.substr(0, hash));
    }
    if (key == "host") {
      cfg.host = value;
    } else if (key == "port") {
      cfg.port = parse_port(value, "port in " + path);
    } else if (key == "model") {
      const char* home = std::getenv("HOME");
      // substr(1) drops only the tilde and keeps the slash: with HOME=/home/u, ~/m becomes
      // /home/u/m.
      if (value.starts_with("~/") && home != nullptr) value = std::string(home) + value.substr(1);
      cfg.model = value;
    }
  }
  return cfg;
}

// A default value stands for "not given", so passing the default port explicitly still lets the
// file's port win.
ServerConfig merge_server_config(const ServerConfig& cli, const ServerConfig& file) {
  ServerConfig out = cli;
  if (cli.host == kDefaultHost && !file.host.empty()) out.host = file.host;
  if (cli.port == kDefaultPort && file.port != kDefaultPort) out.port = file.port;
  if (cli.model.empty() && !file.model.empty()) out.model = file.model;
  return out;
}

std::string usage_text() {
  return fmt::format(
      "Usage: varnix-server [--host HOST] [--port PORT] [--model MODEL] [--config PATH]\n"
      "  --host     bind address       (default: 127.0.0.1)\n"
      "  {:<11}{:<19}(default: {})\n"
      "  --model    model name/path    (required if no config)\n"
      "  --config   path to YAML config\n",
      "--port", "listen port", kDefaultPort);
}

}  // namespace vnxp
