#include "repl/desktop_ctl.hpp"

#include <poll.h>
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

// A line break (or any control character) in a word would end the request
// early and start a second one: the words are refused instead. The Unicode
// line and paragraph separators and NEL count as line breaks too.
bool breaks_the_line(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(word[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < word.size() && static_cast<unsigned char>(word[i + 1]) == 0x85) return true;
    if (c == 0xe2 && i + 2 < word.size() && static_cast<unsigned char>(word[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(word[i + 2]) == 0xa8 || static_cast<unsigned char>(word[i + 2]) == 0xa9))
      return true;
  }
  return false;
}

}  // namespace

Result<void> run(const std::vector<std::string>& args, std::chrono::milliseconds wait) {
  if (args.empty()) return Unexpected(Error::cli("usage: vek desktop <open|goto|view|state|plugins|ping> [args]"));
  for (const auto& word : args) {
    if (breaks_the_line(word))
      return Unexpected(Error::cli("vek desktop: a word holds a line break or another control character"));
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string path = socket_path();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected(Error::io_errno(errno));
  // Connecting to a companion that accepts nobody, and sending to one that
  // reads nothing, wait no longer than the answer may.
  timeval limit{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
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
    // A companion that never answers is given up on at the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      ::close(fd);
      return Unexpected(Error::io_text(
          fmt::format("the desktop companion did not answer within {}s", std::max<long long>(1, wait.count() / 1000))));
    }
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
