#include "repl/desktop_ctl.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "util/env.hpp"
#include "util/stdio_stream.hpp"
#include "util/utf8.hpp"

namespace vek::desktop_ctl {

std::string socket_path() {
  std::string dir = util::env::get("TMPDIR").value_or("/tmp");
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return fmt::format("{}/vek-desktop-{}.sock", dir, ::getuid());
}

namespace {

// The companion's reply is bounded: it is printed, never kept.
constexpr size_t kMaxReply = 16u << 20;

}  // namespace

Result<void> run(const std::vector<std::string>& args) {
  if (args.empty()) return Unexpected(Error::cli("usage: vek desktop <open|goto|view|state|plugins|ping> [args]"));
  std::string path = socket_path();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected(Error::io_errno(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  int rc = -1;
  int err = ENAMETOOLONG;
  if (path.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    err = errno;
  }
  if (rc != 0) {
    ::close(fd);
    return Unexpected(Error::cli(fmt::format("no live Vek desktop at {} ({}). Launch the desktop app first.", path,
                                             Error::io_errno(err).message())));
  }
  std::string request;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) request += ' ';
    request += args[i];
  }
  request += '\n';
  for (size_t off = 0; off < request.size();) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return Unexpected(Error::io_errno(e));
    }
    off += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Unexpected(Error::io_errno(e));
    }
    if (n == 0) break;
    if (reply.size() + static_cast<size_t>(n) > kMaxReply) {
      ::close(fd);
      return Unexpected(Error::io_text("the desktop companion's reply is too long"));
    }
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!util::utf8::valid(reply)) return Unexpected(Error::io_text("stream did not contain valid UTF-8"));
  util::print_out(reply);
  if (reply.starts_with("err")) std::_Exit(1);
  return {};
}

}  // namespace vek::desktop_ctl
