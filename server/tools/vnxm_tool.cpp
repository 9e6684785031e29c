// vnxm-tool: dispatches the verb named by the first argument to its handler.
#include "server/tools/vnxm_tool.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace vnxt {
namespace {

std::vector<Command>& registry() {
  static std::vector<Command> commands;
  return commands;
}

void print_usage(FILE* out) {
  std::vector<Command> commands = registry();
  std::sort(commands.begin(), commands.end(),
            [](const Command& a, const Command& b) { return std::strcmp(a.name, b.name) < 0; });
  std::fputs("usage:\n", out);
  for (const Command& c : commands) std::fprintf(out, "  vnxm-tool %s %s\n", c.name, c.usage);
}

}  // namespace

CommandRegistrar::CommandRegistrar(const char* name, const char* usage, CommandFn run) {
  registry().push_back(Command{name, usage, run});
}

int fail(const std::string& message) {
  std::fprintf(stderr, "vnxm-tool: %s\n", message.c_str());
  return 1;
}

}  // namespace vnxt

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    vnxt::print_usage(stderr);
    return 1;
  }
  const std::string verb = argv[1];
  if (verb == "--help" || verb == "-h" || verb == "help") {
    vnxt::print_usage(stdout);
    return 0;
  }
  for (const vnxt::Command& c : vnxt::registry()) {
    if (verb != c.name) continue;
    std::vector<std::string> args(argv + 2, argv + argc);
    try {
      return c.run(args);
    } catch (const std::exception& e) {
      return vnxt::fail(e.what());
    }
  }
  vnxt::fail("unknown command \"" + verb + "\"");
  vnxt::print_usage(stderr);
  return 1;
}
