/*
 * Runs vek-dev as a child process and passes its exit status on: run spawns and waits, and handle
 * turns a nonzero status into the end of this process.
 */
#include "app/dev_proxy.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "util/descendants.hpp"
#include "util/env.hpp"

namespace vek::app::dev_proxy {

Result<int> run(const std::vector<std::string>& args) {
  std::vector<std::string> argv_text = {"vek-dev"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into argv_text, which must not grow or change from here until the spawn.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto vars = util::env::snapshot();
  // Replaces a VEK_DEV value inherited from the caller.
  vars.insert_or_assign(std::string("VEK_DEV"), std::string(1, '1'));
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child writes to the same streams, so text buffered here has to go out first to keep its
  // place.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = 0;
  // posix_spawnp searches PATH of this process for the program.
  int err = 0;
  {
    util::descendants::StartingChild starting;
    err = ::posix_spawnp(&pid, "vek-dev", nullptr, nullptr, argv.data(), envp.data());
    if (err == 0) starting.started(pid);
  }
  if (err != 0) {
    return Unexpected(Error::cli(fmt::format(
        "failed to execute vek-dev: {}\nHint: build it first with './build.command dev'", os_error_text(err))));
  }
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    // A signal handled here can interrupt the wait without the child having ended, so the wait is
    // repeated.
    if (errno != EINTR) {
      return Unexpected(Error::cli(fmt::format("failed to wait for vek-dev: {}", os_error_text(errno))));
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 1;
}

Result<void> handle(const std::vector<std::string>& args) {
  auto code = run(args);
  if (!code) return Unexpected(code.error());
  if (*code == 0) return {};
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit does not flush stdio, hence the flushes above.
  std::_Exit(*code);
}

}  // namespace vek::app::dev_proxy
