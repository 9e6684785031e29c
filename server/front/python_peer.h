// Test support: runs one of the Python renderers in testdata under Debian's
// python3 (with python3-jinja2), the reference the template tests compare to.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace vnxp::testing {

inline constexpr const char* kPython = "/usr/bin/python3";

// Runs `python3 <script> <args...>` with standard output into `out_path`.
inline bool run_python(const std::string& script, const std::vector<std::string>& args, const std::string& out_path) {
  std::vector<std::string> all = {kPython, script};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, kPython, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool have_jinja2() {
  std::vector<char*> argv = {const_cast<char*>(kPython), const_cast<char*>("-c"), const_cast<char*>("import jinja2"),
                             nullptr};
  pid_t pid = 0;
  if (access(kPython, X_OK) != 0 || posix_spawn(&pid, kPython, nullptr, nullptr, argv.data(), environ) != 0)
    return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vnxp::testing
