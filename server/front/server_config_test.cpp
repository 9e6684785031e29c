/*
 * Checks how start-up settings are read from an argument list and from a key=value file, and how
 * the two are combined. Most cases are tables of input and expected settings, run through the
 * parser in a loop. The port cases compare the full exception text, because that text tells the
 * user which option or file key was wrong. The file cases write real files under the temporary
 * directory, with the process id in the name so that concurrent runs do not share them.
 */
#include "server/front/server_config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace vnxp {
namespace {

TEST(ServerCommandLine, OptionsAndUnknownArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string host;
    int32_t port;
    std::string model;
    std::string config_path;
    std::string error_arg;
  };
  // An option without its value is reported as the argument not understood, as --model alone
  // shows. Settings read before the bad argument are kept: `--model m extra` still gives model m.
  // A repeated option takes its last value.
  const Case cases[] = {
      {{}, "127.0.0.1", 8765, "", "", ""},
      {{"--model", "m", "--port", "9000x"}, "127.0.0.1", 9000, "m", "", ""},
      {{"--port", " +42"}, "127.0.0.1", 42, "", "", ""},
      {{"--host", "0.0.0.0", "--host", "::1"}, "::1", 8765, "", "", ""},
      {{"--config", "c.toml", "--model", "~/models/m"}, "127.0.0.1", 8765, "~/models/m", "c.toml", ""},
      {{"--version"}, "127.0.0.1", 8765, "", "", "--version"},
      {{"--help"}, "127.0.0.1", 8765, "", "", "--help"},
      {{"--model"}, "127.0.0.1", 8765, "", "", "--model"},
      {{"--model", "m", "extra"}, "127.0.0.1", 8765, "m", "", "extra"},
  };
  for (const Case& c : cases) {
    const CommandLine cl = parse_command_line(c.args);
    EXPECT_EQ(cl.config.host, c.host);
    EXPECT_EQ(cl.config.port, c.port);
    EXPECT_EQ(cl.config.model, c.model);
    EXPECT_EQ(cl.config_path, c.config_path);
    EXPECT_EQ(cl.error_arg, c.error_arg);
  }
  EXPECT_THROW(parse_command_line({"--port", "x"}), std::invalid_argument);
  EXPECT_THROW(parse_command_line({"--port", "99999999999"}), std::out_of_range);
}

// A port outside 1 to 65535 is refused, named by where it was given, never
// wrapped into another port.
TEST(ServerCommandLine, PortsOutsideTheirRangeAreRefusedByName) {
  struct Case {
    std::string value;
    const char* message;  // null: accepted
  };
  // 4294971760 is 2^32 + 4464, so a reader that cut it to 32 bits would accept port 4464; the
  // twenty-digit value does not fit 64 bits either. In the last row the escape byte is dropped
  // from the message and the printable rest stays.
  const Case cases[] = {
      {"1", nullptr},
      {"65535", nullptr},
      {"8765", nullptr},
      {"0", "--port: 0 is outside the ports 1 to 65535"},
      {"65536", "--port: 65536 is outside the ports 1 to 65535"},
      {"70000", "--port: 70000 is outside the ports 1 to 65535"},
      {"-1", "--port: -1 is outside the ports 1 to 65535"},
      {"4294971760", "--port: 4294971760 is outside the ports 1 to 65535"},
      {"99999999999999999999", "--port: 99999999999999999999 is outside the ports 1 to 65535"},
      {"abc", "--port: 'abc' is not a port number (1 to 65535)"},
      {"", "--port: '' is not a port number (1 to 65535)"},
      {"\x1b[31mred", "--port: '[31mred' is not a port number (1 to 65535)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    try {
      const CommandLine cl = parse_command_line({"--port", c.value});
      EXPECT_EQ(c.message, nullptr) << "accepted as " << cl.config.port;
      EXPECT_EQ(cl.config.port, std::stoi(c.value));
    } catch (const std::logic_error& e) {
      // ASSERT_NE leaves the test here on failure, since the next line must not compare a string
      // with a null pointer.
      ASSERT_NE(c.message, nullptr) << e.what();
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  const auto path = (std::filesystem::temp_directory_path() / ("vnxp_port_" + std::to_string(::getpid()))).string();
  // The temporary stream is closed at the end of this statement, so the text is written out before
  // the parser opens the file.
  std::ofstream(path) << "port = 70000\n";
  try {
    parse_server_config(path);
    ADD_FAILURE() << "accepted";
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(std::string(e.what()), "port in " + path + ": 70000 is outside the ports 1 to 65535");
  }
  std::filesystem::remove(path);
}

TEST(ServerCommandLine, UsageText) {
  EXPECT_EQ(usage_text(),
            "Usage: varnix-server [--host HOST] [--port PORT] [--model MODEL] [--config PATH]\n"
            "  --host     bind address       (default: 127.0.0.1)\n"
            "  --port     listen port        (default: 8765)\n"
            "  --model    model name/path    (required if no config)\n"
            "  --config   path to YAML config\n");
}

TEST(ServerConfigFile, KeysCommentsQuotesAndSections) {
  const auto dir = std::filesystem::temp_directory_path() / ("vnxp_cfg_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "server.conf").string();
  ::setenv("HOME", "/Users/a", 1);
  struct Case {
    std::string text;
    std::string host;
    int32_t port;
    std::string model;
  };
  // Quotes protect a # and end the value, an unclosed quote runs to the end of the line, and ~
  // becomes HOME, which the command line leaves alone. A section line does not change how the keys
  // after it are read, key names are case-sensitive, and the last duplicate wins.
  const Case cases[] = {
      {"port = 9001 # inline\n", "127.0.0.1", 9001, ""},
      {"model = \"a#b\" tail\n", "127.0.0.1", 8765, "a#b"},
      {"model = \"open\n", "127.0.0.1", 8765, "open"},
      {"model = ~/models/m\n", "127.0.0.1", 8765, "/Users/a/models/m"},
      {"# comment\n[server]\nport=9002\nhost=0.0.0.0\n", "0.0.0.0", 9002, ""},
      {"Port = 1\nunknown = 2\nnoequals\n\n", "127.0.0.1", 8765, ""},
      {"port=1\nport=2\n", "127.0.0.1", 2, ""},
  };
  for (const Case& c : cases) {
    std::ofstream(path) << c.text;
    const ServerConfig cfg = parse_server_config(path);
    EXPECT_EQ(cfg.host, c.host) << c.text;
    EXPECT_EQ(cfg.port, c.port) << c.text;
    EXPECT_EQ(cfg.model, c.model) << c.text;
  }
  const ServerConfig missing = parse_server_config((dir / "absent").string());
  EXPECT_EQ(missing.port, 8765);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(trim(" \t\r\nx y\n"), "x y");
  EXPECT_EQ(trim("\vx\v"), "\vx\v");
}

TEST(ServerConfigFile, FileFillsOnlyDefaults) {
  const ServerConfig file{"0.0.0.0", 9001, "fm"};
  ServerConfig cli;
  ServerConfig merged = merge_server_config(cli, file);
  EXPECT_EQ(merged.host, "0.0.0.0");
  EXPECT_EQ(merged.port, 9001);
  EXPECT_EQ(merged.model, "fm");
  // Each field now differs from its default, so nothing is taken from the file.
  cli = ServerConfig{"10.0.0.1", 9100, "cm"};
  merged = merge_server_config(cli, file);
  EXPECT_EQ(merged.host, "10.0.0.1");
  EXPECT_EQ(merged.port, 9100);
  EXPECT_EQ(merged.model, "cm");
}

}  // namespace
}  // namespace vnxp
