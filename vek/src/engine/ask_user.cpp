/*
 * Puts one question to the user and turns the reply, or the reason there is none, into a tool
 * result. The tool's call() checks a process-wide flag to choose between the full-screen route,
 * which sends an event and blocks on a one-shot channel, and the terminal route, which writes the
 * question and reads a line from a descriptor. The flag and the event sender are shared state
 * behind one mutex. They are set separately, so the sender has to be stored before the flag can
 * lead to a working question.
 */
#include "engine/ask_user.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/framing.hpp"
#include "tool/helpers.hpp"
#include "tool/registry.hpp"

namespace vek::tool::ask_user {

namespace {

// The mutex guards both fields; the accessors below take it for each read or write.
struct UiState {
  std::mutex m;
  std::optional<engine::EventSender> sender;
  bool tui_active = false;
};

UiState& ui_state() {
  static UiState s;
  return s;
}

// An answer line longer than this is cut: the rest of the line is read and
// dropped so the next read starts on a fresh line.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

// Continues after a partial write with the bytes that remain, and retries when a signal
// interrupts. A result of zero counts as failure, so the loop cannot spin without progress.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

const std::string_view kNoTerminal =
    "ask_user requires an interactive terminal: standard input is not a terminal, so nobody can "
    "be asked. Go on without the answer, or end the turn and say what is missing.";

void set_ui_sender(engine::EventSender sender) {
  std::lock_guard l(ui_state().m);
  ui_state().sender = std::move(sender);
}

// Returns a copy, so the lock is released before ask_tui sends the event and waits, which can last
// as long as the user takes.
std::optional<engine::EventSender> ui_sender() {
  std::lock_guard l(ui_state().m);
  return ui_state().sender;
}

void set_tui_active(bool active) {
  std::lock_guard l(ui_state().m);
  ui_state().tui_active = active;
}

bool tui_active() {
  std::lock_guard l(ui_state().m);
  return ui_state().tui_active;
}

Outcome ask_tui(const std::string& question) {
  auto sender = ui_sender();
  if (!sender) return {"TUI sender not available", true};
  // The sending half moves into the event, leaving this side only the receiver. If the event is
  // destroyed unanswered, recv() comes back empty instead of waiting forever.
  auto [reply_tx, reply_rx] = permissions::OneShot<std::string>::make();
  engine::send_event(*sender, engine::EngineEvent{engine::EngineEvent::NeedsInput{std::move(reply_tx), question}});
  auto answer = reply_rx.recv();
  if (!answer) return {"user input channel closed", true};
  return {std::move(*answer), false};
}

Outcome ask_terminal(const std::string& question, int in_fd, int out_fd) {
  if (!::isatty(in_fd)) return {std::string(kNoTerminal), true};
  (void)write_all(out_fd, question);
  std::string line;
  for (;;) {
    char c;
    // One byte at a time, so nothing after the line feed is consumed: for "yes\nnext\n" the answer
    // is "yes" and "next" stays for the next reader.
    ssize_t n = ::read(in_fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {fmt::format("failed to read user input: {}", std::strerror(errno)), true};
    // End of input finishes the answer like a line feed does, keeping what was read so far; with
    // nothing read the answer is empty and not an error.
    if (n == 0 || c == '\n') break;
    if (line.size() < kMaxAnswerBytes) line.push_back(c);
  }
  return {std::string(http::trim_unicode(line)), false};
}

namespace {

constexpr std::string_view kDescription =
    "Ask the user a specific question mid-task and return their typed answer. ONLY use this when "
    "you are blocked on concrete missing information (e.g. a filename, a credential, a choice "
    "between two explicit options). DO NOT use for greetings, conversational openers, or "
    "requests for general clarification \u2014 reply directly in those cases.";

class AskUserTool : public Tool {
 public:
  std::string name() const override { return "ask_user"; }
  std::string description() const override { return std::string(kDescription); }
  std::string_view schema_text() const override {
    return R"J({"properties":{)J"
           R"J("question":{"description":"The question to ask the user.","type":"string"}},"required":["question"],"type":"object"})J";
  }
  nlohmann::json input_schema() const override { return nlohmann::json::parse(schema_text()); }
  ToolOutput call(nlohmann::json input, const std::filesystem::path&) const override {
    auto question = helpers::get_str(input, "question");
    if (!question) return ToolOutput::error(question.error().display());
    Outcome out = tui_active() ? ask_tui(*question) : ask_terminal(*question);
    return {std::move(out.text), out.is_error};
  }
};

ToolRegistrar ask_user_registrar([]() -> ToolPtr { return std::make_unique<AskUserTool>(); });

}  // namespace

}  // namespace vek::tool::ask_user
