// vnxm-tool: dispatches the verb named by the first argument to its handler.
#include "server/tools/vnxm_tool.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

// OpenBLAS's thread counts, read by its constructor.
extern "C" int blas_cpu_number;
extern "C" int blas_num_threads;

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

// OpenBLAS starts its worker threads in its constructor as the program
// loads, as many as OPENBLAS_NUM_THREADS (or the processors) say. No verb
// multiplies matrices: threads that do no work are only a cost, and their
// shutdown at exit can hang under a tight address-space limit. The
// program's pre-initialisers run before any library's constructor, so the
// count is set to one there, unless the environment names one. The
// constructor takes a count already set as it is and starts count - 1
// threads; its setter would start one thread itself.
void one_blas_thread(int, char**, char** env) {
  for (char** e = env; e != nullptr && *e != nullptr; ++e)
    for (const char* name : {"OPENBLAS_NUM_THREADS=", "GOTO_NUM_THREADS=", "OMP_NUM_THREADS="})
      if (std::strncmp(*e, name, std::strlen(name)) == 0) return;
  blas_cpu_number = 1;
  blas_num_threads = 1;
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const kOneBlasThread)(int, char**, char**) = one_blas_thread;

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
