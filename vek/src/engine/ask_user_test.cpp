/*
 * Checks both routes of the ask_user tool without a person present. A pseudo terminal stands in
 * for the keyboard, pipes capture what is printed, and a thread that receives engine events plays
 * the full-screen loop. The sender and the full-screen flag are process-wide, so tests that depend
 * on the flag set it themselves. The blocking calls need their answer typed beforehand or sent
 * from another thread.
 */
#include "engine/ask_user.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool/registry.hpp"

namespace vek::tool::ask_user {
namespace {

using nlohmann::json;

// A pseudo terminal: the tool reads from its terminal side, the test types
// on the other.
struct Pty {
  // Both stay -1 until opened. A failed setup step leaves the slave side negative, which the tests
  // check before they use it.
  int master = -1;
  int slave = -1;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    const char* name = ::ptsname(master);
    if (name) slave = ::open(name, O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  void type(std::string_view text) const { ASSERT_EQ(::write(master, text.data(), text.size()), ssize_t(text.size())); }
};

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  // Collects what is already in the pipe. The zero poll timeout matters because the write end is
  // still open, so reading until end of input would block.
  std::string drain() {
    std::string out;
    char buf[256];
    pollfd p{fd[0], POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      ssize_t n = ::read(fd[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }
};

const Tool& ask_tool(Registry& reg) {
  const Tool* t = reg.find("ask_user");
  EXPECT_NE(t, nullptr);
  return *t;
}

TEST(AskUser, DescriptorAndInputErrors) {
  Registry reg;
  const Tool& t = ask_tool(reg);
  EXPECT_NE(t.description().find("requests for general clarification \u2014 reply directly"), std::string::npos);
  // Compares parsed JSON, so the order of keys in the schema text does not matter.
  EXPECT_EQ(t.input_schema(), json::parse(R"({"type":"object","required":["question"],"properties":{
      "question":{"type":"string","description":"The question to ask the user."}}})"));
  EXPECT_FALSE(t.is_concurrency_safe());
  // A missing field, a wrong type, a null and an input that is no object must all give the same
  // message.
  for (const char* input : {R"({})", R"({"question":42})", R"({"question":null})", R"("question")"}) {
    auto out = t.call(json::parse(input), ".");
    EXPECT_EQ(out, ToolOutput::error("tool error [input]: missing field 'question'")) << input;
  }
}

TEST(AskUser, InputThatIsNoTerminalAnswersAtOnceAndPrintsNothing) {
  Pipe in, out;
  ::close(in.fd[1]);
  // Keeps the destructor from closing this number again, when it might already belong to another
  // descriptor.
  in.fd[1] = -1;
  auto r = ask_terminal("which file?", in.fd[0], out.fd[1]);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, kNoTerminal);
  EXPECT_EQ(out.drain(), "");

  // The tool itself, outside the full-screen loop, under the test runner
  // whose input is no terminal.
  if (!::isatty(0)) {
    set_tui_active(false);
    Registry reg;
    EXPECT_EQ(ask_tool(reg).call(json{{"question", "q"}}, "."), ToolOutput::error(std::string(kNoTerminal)));
  }
}

TEST(AskUser, TerminalAnswerIsTheTrimmedLine) {
  struct Case {
    const char* typed;
    const char* answer;
  };
  const Case cases[] = {
      {"  word  \n", "word"},
      {"two words\nleft over\n", "two words"},
      {"\xe3\x80\x80wide space\xc2\xa0\n", "wide space"},
      {"\n", ""},
  };
  // Each case gets its own terminal, so the unread "left over" line of the second case cannot
  // become the answer of the third.
  for (const auto& c : cases) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    Pipe out;
    // Typed before the question is asked; the terminal holds the finished line until ask_terminal
    // reads it.
    pty.type(c.typed);
    auto r = ask_terminal("Which file? ", pty.slave, out.fd[1]);
    EXPECT_FALSE(r.is_error) << c.typed;
    EXPECT_EQ(r.text, c.answer) << c.typed;
    EXPECT_EQ(out.drain(), "Which file? ") << "the question, unchanged";
  }
}

TEST(AskUser, EndOfInputOnATerminalAnswersEmpty) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  Pipe out;
  // The terminal turns this byte into a read of zero bytes, which ask_terminal takes as the end of
  // the answer.
  pty.type("\x04");  // Ctrl-D on an empty line
  auto r = ask_terminal("q", pty.slave, out.fd[1]);
  EXPECT_EQ(r.text, "");
  EXPECT_FALSE(r.is_error);
}

TEST(AskUser, FullScreenPathGetsTheTypedTextUnchanged) {
  struct Case {
    std::optional<std::string> reply;  // nothing: the loop drops the question
    ToolOutput want;
  };
  const Case cases[] = {
      {"  two\nlines  ", ToolOutput::ok("  two\nlines  ")},
      {"", ToolOutput::ok("")},
      {std::nullopt, ToolOutput::error("user input channel closed")},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = engine::make_event_channel();
    set_ui_sender(tx);
    set_tui_active(true);
    // call() blocks until a reply arrives or the event is destroyed, so the loop's side has to run
    // on its own thread.
    std::jthread ui([&rx, &c] {
      auto ev = rx.recv();
      ASSERT_TRUE(ev);
      auto* need = ev->as<engine::EngineEvent::NeedsInput>();
      ASSERT_NE(need, nullptr);
      EXPECT_EQ(need->question, "Which branch?");
      // Without a reply the event dies when the lambda returns, taking the reply sender with it;
      // that is what ends the tool's wait.
      if (c.reply) need->reply.send(*c.reply);
    });
    Registry reg;
    auto out = ask_tool(reg).call(json{{"question", "Which branch?"}}, ".");
    ui.join();
    set_tui_active(false);
    EXPECT_EQ(out, c.want);
  }
}

TEST(AskUser, SecondQuestionReplacesAnUnansweredOne) {
  auto [tx, rx] = engine::make_event_channel();
  set_ui_sender(tx);
  Outcome first, second;
  std::jthread a([&] { first = ask_tui("first?"); });
  // Received before the second thread starts, so this event is certain to be the first question.
  auto ev1 = rx.recv();
  ASSERT_TRUE(ev1);
  std::jthread b([&] { second = ask_tui("second?"); });
  auto ev2 = rx.recv();
  ASSERT_TRUE(ev2);
  // The loop keeps only the later question; the earlier reply is dropped.
  ev1.reset();
  // Returns only because destroying the event closed the first reply channel; the second question
  // is still unanswered at this point.
  a.join();
  ev2->as<engine::EngineEvent::NeedsInput>()->reply.send("main");
  b.join();
  EXPECT_EQ(first.text, "user input channel closed");
  EXPECT_TRUE(first.is_error);
  EXPECT_EQ(second.text, "main");
  EXPECT_FALSE(second.is_error);
}

}  // namespace
}  // namespace vek::tool::ask_user
