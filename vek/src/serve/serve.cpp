#include "serve/serve.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "serve/core.hpp"
#include "util/env.hpp"

namespace vek::serve {
namespace {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Longest request line read from standard input; a longer one is answered
// as unreadable and skipped.
constexpr size_t kMaxLine = 2u << 20;

}  // namespace

Result<void> run_stdio(int in_fd, int out_fd) {
  std::string pending;
  bool overlong = false;
  char buf[8192];
  auto handle = [&](std::string line) -> bool {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::optional<std::string> answer;
    if (overlong) answer = R"({"id":null,"error":{"code":-32700,"message":"parse error: request line too long"}})";
    else answer = answer_line(line);
    overlong = false;
    return !answer || write_all(out_fd, *answer + "\n");
  };
  for (;;) {
    ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(Error::io_errno(errno));
    if (n == 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      if (!handle(pending.substr(start, nl - start))) return Unexpected(Error::io_errno(errno ? errno : EPIPE));
    pending.erase(0, start);
    if (pending.size() > kMaxLine) {
      overlong = true;
      pending.clear();
    }
  }
  if ((!pending.empty() || overlong) && !handle(pending)) return Unexpected(Error::io_errno(EPIPE));
  return {};
}

Result<void> run(config::LoadedConfig config, const Options& options) {
  init(std::move(config), ServePolicy{options.user_permissions, options.memory});
  if (options.stdio) {
    // Standard output carries protocol lines only: the loop writes to a
    // copy of it, and descriptor 1 itself (where any library text such as
    // an interrupted turn's notice would go) now leads to standard error.
    int proto = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (proto < 0) return Unexpected(Error::io_errno(errno));
    std::fflush(stdout);
    if (::dup2(2, 1) < 0) return Unexpected(Error::io_errno(errno));
    (void)util::env::take("VEK_SERVE_TOKEN");
    auto done = run_stdio(0, proto);
    ::close(proto);
    return done;
  }
  return run_http(options);
}

}  // namespace vek::serve
