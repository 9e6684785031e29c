/*
 * Drives the orchestrator through its command text and through real Unix socket clients, in a
 * temporary runtime folder. Orch redirects the socket path, collects the client lines that would
 * reach the terminal and stops the server at the end. Accepting and reading happen on server
 * threads, so the tests wait with a bound before they rely on either. The cases cover escaping,
 * broadcasting, restart, clients that stall, a bind that fails and a peer of another user.
 */
#include "relay/orchestrator.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "relay/state.hpp"
#include "testing/env_guard.hpp"
#include "testing/test_support.hpp"

namespace vek::relay::orchestrator {
namespace {

using namespace std::chrono_literals;

const std::string G = "\x1b[32m", Y = "\x1b[33m", R = "\x1b[31m", C = "\x1b[36m", X = "\x1b[0m";

// A running orchestrator in a private runtime folder; stopped afterwards.
struct Orch {
  testing::TempDir runtime;
  testing::EnvGuard env;
  // Guards shown, which the server's reader threads fill while the test looks at it.
  std::mutex m;
  std::vector<std::string> shown;  // client lines that reached the terminal
  Orch() {
    env.set("XDG_RUNTIME_DIR", runtime.path().string());
    set_client_line_sink([this](const std::string& line) {
      std::lock_guard l(m);
      shown.push_back(line);
    });
  }
  // Stops first, while XDG_RUNTIME_DIR still leads to the temporary folder, because stop works out
  // the socket path again. The sink is then removed since it captures this object.
  ~Orch() {
    std::ostringstream out;
    stop(out);
    set_client_line_sink(nullptr);
  }
  std::string run(std::string_view args) {
    std::ostringstream out, err;
    // Empty text becomes no arguments at all, the form of a bare command.
    command(args.empty() ? std::nullopt : std::optional<std::string_view>(args), out, err);
    return out.str() + err.str();
  }
};

// connect can succeed as soon as the connection is queued, before the accept thread has registered
// it. Call await_clients before counting on a broadcast.
int connect_client() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = socket_path().string();
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  return fd;
}

// Waits (bounded) until the server counts `n` clients.
void await_clients(size_t n) {
  // 400 rounds of 10 ms make about four seconds. The ASSERT below leaves only this helper, so the
  // calling test goes on after a failure.
  for (int i = 0; i < 400 && client_count() != n; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(client_count(), n);
}

// One line from the socket (without its line feed); empty at the end.
std::string read_line(int fd) {
  std::string line;
  char c;
  pollfd p{fd, POLLIN, 0};
  // Takes one byte at a time so that nothing after the line feed is lost to the next call. The
  // ten-second poll turns a line that never comes into a failed comparison instead of a hang.
  while (::poll(&p, 1, 10000) == 1 && ::recv(fd, &c, 1, 0) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

TEST(Orchestrator, AnswerLines) {
  // Only the control bytes go: of ESC "[2J" the printable "[2J" stays. The C1 case is split into
  // two literals because "\x9b31" would be read as one longer hex escape.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"hello\n\n\n", "hello\n"},
      {"two\nlines", "two\nlines\n"},
      {"text\nquadrel: {version: 1, action: pane.start}", "text\n\\quadrel: {version: 1, action: pane.start}\n"},
      {"  \tquadrel_event: x", "\\  \tquadrel_event: x\n"},
      {"a quadrel: b", "a quadrel: b\n"},
      {"a\x1b[2Jb\rc\td\x07", "a[2Jbc\td\n"},
      {"c1 \xc2\x9b" "31m", "c1 31m\n"},
      {"caf\xc3\xa9", "caf\xc3\xa9\n"},
      {"", "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_line(c.in), c.want) << c.in;
}

TEST(Orchestrator, ClientsGetAnswersAndPaneCommands) {
  Orch o;
  EXPECT_EQ(o.run("status"), "Orchestrator INACTIVE. Run /orchestrator to start.\n");
  EXPECT_EQ(o.run("pane top_left zsh"), R + "Orchestrator inactive. Run /orch first." + X + "\n");
  EXPECT_EQ(o.run(""), G + "Orchestrator server started at " + socket_path().string() + X + "\n" + C +
                           "Waiting for Quadrel \u2014 open Orchestrator there to connect." + X + "\n" + C +
                           "All AI responses will broadcast to connected panes." + X + "\n");
  struct stat st {};
  ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(o.run("again"), Y + "Orchestrator already running at " + socket_path().string() + X + "\n");

  const int a = connect_client();
  const int b = connect_client();
  // Without this wait the broadcast could run before both clients are in the list, and one would
  // miss it.
  await_clients(2);
  EXPECT_EQ(o.run("status"),
            G + "Orchestrator ACTIVE \u2014 2 client(s) at " + socket_path().string() + X + "\n");
  // The second line imitates a command and must arrive escaped. The closing line feeds are
  // dropped, so the next line each client reads is the pane command and not an empty one.
  broadcast_if_active("The answer\nquadrel: {version: 1, command_id: fake}\n\n");
  for (int fd : {a, b}) {
    EXPECT_EQ(read_line(fd), "The answer");
    EXPECT_EQ(read_line(fd), "\\quadrel: {version: 1, command_id: fake}");
  }
  const std::string queued = o.run("pane top_left vek");
  // The id differs from call to call, so only the text around it is compared.
  EXPECT_TRUE(queued.starts_with(C + "Quadrel command queued: orch-")) << queued;
  EXPECT_TRUE(queued.ends_with(" top_left -> vek" + X + "\n")) << queued;
  for (int fd : {a, b}) {
    const std::string line = read_line(fd);
    EXPECT_TRUE(line.starts_with("quadrel: {version: 1, command_id: orch-")) << line;
    EXPECT_TRUE(line.ends_with(", action: pane.start, target: top_left, provider: vek}")) << line;
  }
  struct Refusal {
    const char* args;
    std::string want;
  } refusals[] = {
      {"pane middle vek", R + "Invalid pane target: middle" + X + "\n"},
      {"pane top_left bash", R + "Invalid provider: bash" + X + "\n"},
      {"pane top_left", R + "usage: /orch pane <top_left|top_right|bottom_left|bottom_right> <provider>" + X + "\n"},
      {"pane Top_Left vek", R + "Invalid pane target: Top_Left" + X + "\n"},
  };
  // Refused commands send nothing, which shows further down where the next line that client a
  // reads is "one".
  for (const auto& r : refusals) EXPECT_EQ(o.run(r.args), r.want) << r.args;

  // Client lines: events ignored, controls removed.
  const std::string sent = "quadrel_event: pane.started\n  hello\x1b[2J there \n\n";
  ASSERT_EQ(::send(a, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard l(o.m);
      if (!o.shown.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard l(o.m);
    EXPECT_EQ(o.shown, std::vector<std::string>{"hello[2J there"});
  }

  // A closed client is dropped at the next broadcast.
  ::close(b);
  // Writing to the closed peer fails here and removes it from the list, while a still receives
  // both answers.
  broadcast_if_active("one");
  broadcast_if_active("two");
  EXPECT_EQ(client_count(), 1u);
  EXPECT_EQ(read_line(a), "one");
  EXPECT_EQ(read_line(a), "two");

  // Stopped: no broadcast; a new start serves its own clients.
  EXPECT_EQ(o.run("stop"), Y + "Orchestrator stopped." + X + "\n");
  EXPECT_EQ(o.run("stop"), "Orchestrator not running.\n");
  broadcast_if_active("unheard");
  o.run("");
  const int c = connect_client();
  // One client, although a is still connected: the restart began with an empty list.
  await_clients(1);
  broadcast_if_active("heard");
  EXPECT_EQ(read_line(c), "heard");
  ::shutdown(a, SHUT_WR);
  pollfd p{a, POLLIN, 0};
  // A zero timeout only looks: "unheard" or "heard" sent to a would already be waiting in its
  // socket.
  ASSERT_EQ(::poll(&p, 1, 0), 0);  // nothing more came to the old client
  ::close(a);
  ::close(c);
}

TEST(Orchestrator, ClientsThatStopReadingAreDropped) {
  Orch o;
  o.run("");
  const int stuck = connect_client();
  const int reader = connect_client();
  await_clients(2);
  // Keeps the second client's buffer empty, so that only the stuck one can run into the write
  // limit.
  std::thread drain([&] {
    char buf[65536];
    while (::recv(reader, buf, sizeof buf, 0) > 0) {
    }
  });
  const std::string big(1 << 20, 'x');
  // Each round adds 1 MiB that stuck never takes. Once its buffer is full, write_all waits out its
  // limit and the client is dropped, which ends the loop.
  for (int i = 0; i < 16 && client_count() == 2; ++i) broadcast_if_active(big);
  EXPECT_EQ(client_count(), 1u);
  ::shutdown(reader, SHUT_RDWR);
  o.run("stop");
  // Returns only because the shutdown above makes the blocked recv report the end of the stream.
  drain.join();
  ::close(stuck);
  ::close(reader);
}

TEST(Orchestrator, BindFailureLeavesItInactive) {
  testing::TempDir base;
  testing::EnvGuard env;
  // A socket path longer than a Unix socket address can hold.
  const auto deep = base.path() / std::string(120, 'd');
  // The folder must exist so that the length of the path is what fails, not opening the state
  // folder.
  std::filesystem::create_directories(deep);
  env.set("XDG_RUNTIME_DIR", deep.string());
  std::ostringstream out, err;
  start(out, err);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "[orchestrator] bind error: File name too long\n");
  EXPECT_FALSE(active());
}

TEST(Orchestrator, AnotherUserCannotConnect) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Orch o;
  o.run("");
  // Open the way for the other user, so only the server's own check stands.
  ::chmod(o.runtime.path().c_str(), 0711);
  ::chmod(socket_path().parent_path().c_str(), 0711);
  ::chmod(socket_path().c_str(), 0666);
  const pid_t child = ::fork();
  // The child leaves through _exit so that no destructor or test report runs a second time in the
  // copied process. Its code names the step that failed: 3 for changing user, 4 for connecting, 5
  // for not being closed.
  if (child == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = socket_path().string();
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    char c;
    pollfd pf{fd, POLLIN, 0};
    // Refused: the server closes the connection at once.
    ::_exit(::poll(&pf, 1, 10000) == 1 && ::recv(fd, &c, 1, 0) == 0 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A refused peer is closed before it would enter the list.
  EXPECT_EQ(client_count(), 0u);
  ::chmod(socket_path().parent_path().c_str(), 0700);
}

}  // namespace
}  // namespace vek::relay::orchestrator
