#include "repl/slash.hpp"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

namespace vek::repl::slash {
namespace {

std::mutex g_mutex;
Runner g_runner;
Completer g_completer;

}  // namespace

void set_runner(Runner runner) {
  std::lock_guard l(g_mutex);
  g_runner = std::move(runner);
}

Result<bool> run(Context& context, std::string_view line) {
  Runner r;
  {
    std::lock_guard l(g_mutex);
    r = g_runner;
  }
  if (r) return r(context, line);
  size_t end = line.find_first_of(" \t");
  std::string word(line.substr(0, end));
  std::string text = fmt::format("{} is not available yet in this build\n", word);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return false;
}

void set_completer(Completer completer) {
  std::lock_guard l(g_mutex);
  g_completer = std::move(completer);
}

std::vector<CommandMatch> complete(std::string_view line, const std::filesystem::path& cwd) {
  Completer c;
  {
    std::lock_guard l(g_mutex);
    c = g_completer;
  }
  return c ? c(line, cwd) : std::vector<CommandMatch>{};
}

}  // namespace vek::repl::slash
