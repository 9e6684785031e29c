// /export and /copy: the conversation as Markdown, into a file or onto the
// clipboard.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fmt/ranges.h>
#include <ostream>

#include "commands/builtin.hpp"
#include "commands/export.hpp"
#include "hooks/run.hpp"
#include "session/session.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/process.hpp"

namespace vek::commands {

namespace {

const std::string* first_text(const provider::ApiMessage& m) {
  for (const auto& b : m.content)
    if (const auto* t = std::get_if<provider::ContentBlock::Text>(&b.value)) return &t->text;
  return nullptr;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(n >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

namespace export_md {

std::string build_chat_markdown(const session::Session& session) {
  std::string out = "# Vek Chat Export\n\n";
  out += fmt::format("Session: {}\n", session.id);
  out += fmt::format("Working directory: {}\n\n", session.workdir.string());
  for (const auto& m : session.messages) {
    std::vector<const std::string*> texts;
    for (const auto& b : m.content)
      if (const auto* t = std::get_if<provider::ContentBlock::Text>(&b.value)) texts.push_back(&t->text);
    if (m.role == "user") {
      for (const auto* t : texts) out += fmt::format("## User\n\n{}\n\n", *t);
    } else if (m.role == "assistant" && !texts.empty()) {
      out += "## Assistant\n\n";
      for (const auto* t : texts) out += *t + "\n";
      out += "\n";
    }
  }
  return out;
}

std::string last_assistant_text(const session::Session& session) {
  for (auto it = session.messages.rbegin(); it != session.messages.rend(); ++it) {
    if (it->role != "assistant") continue;
    const std::string* t = first_text(*it);
    return t ? *t : std::string();
  }
  return {};
}

ClipboardResult copy_to_clipboard(const std::string& text) {
  ClipboardResult result;
  // Each program is tried in turn: wl-copy needs a Wayland session and xclip
  // and xsel an X display, so one that is installed may still refuse.
  const std::vector<std::vector<std::string>> programs = {
      {"wl-copy"}, {"xclip", "-selection", "clipboard"}, {"xsel", "--clipboard", "--input"}};
  std::vector<std::string> why;
  for (const auto& argv : programs) {
    util::ProcessSpec spec;
    spec.argv = argv;
    spec.stdin_data = text;
    // The program may leave a helper behind that owns the clipboard; it
    // must outlive the call, so nothing is read from it.
    spec.stdio = util::ProcessSpec::Stdio::Null;
    spec.timeout = std::chrono::seconds(5);
    auto run = util::run_process(spec);
    if (!run) continue;  // not installed
    if (run->success()) {
      result.copied = true;
      result.by = argv[0];
      return result;
    }
    why.push_back(fmt::format("{}: {}", argv[0], run->timed_out ? std::string("timed out") : run->status_text()));
  }
  // The terminal's own clipboard sequence; whether it is honoured cannot be
  // known, so it is reported as sent, not as copied. The full-screen REPL
  // captures standard output while a command runs, so the sequence then
  // goes to the controlling terminal itself.
  const std::string seq = "\x1b]52;c;" + base64(text) + "\x07";
  int fd = ::isatty(STDOUT_FILENO) ? STDOUT_FILENO : ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    const bool sent = ::write(fd, seq.data(), seq.size()) == static_cast<ssize_t>(seq.size());
    if (fd != STDOUT_FILENO) ::close(fd);
    if (sent) {
      result.by = "osc52";
      return result;
    }
  }
  result.failure = why.empty() ? std::string("no clipboard program found (wl-copy, xclip or xsel)")
                               : fmt::format("no clipboard program accepted the text ({})", fmt::join(why, "; "));
  return result;
}

}  // namespace export_md

Result<bool> cmd_export(CommandContext& ctx) {
  // The path is one shell-style word: quotes keep blanks inside it.
  std::optional<std::vector<std::string>> words =
      ctx.args ? hooks::run::split_command(*ctx.args) : std::vector<std::string>{};
  std::string markdown = export_md::build_chat_markdown(ctx.session);
  auto target = [&]() -> Result<std::filesystem::path> {
    if (!words) return Unexpected(Error::cli("usage: /export [path] (unbalanced quote)"));
    if (!words->empty()) {
      std::string p((*words)[0]);
      // A word like "-o" is a mistaken option, not a file name.
      if (p.starts_with('-')) return Unexpected(Error::cli(fmt::format("usage: /export [path] (unknown option {})", p)));
      if (p == "~" || p.starts_with("~/")) {
        auto home = util::home_dir();
        if (!home) return Unexpected(Error::cli("cannot determine home directory"));
        p = (*home / p.substr(std::min<size_t>(2, p.size()))).string();
      }
      // The folder must exist already: a mistyped path is reported, not made.
      std::filesystem::path path(p);
      std::error_code ec;
      auto parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
      if (!std::filesystem::is_directory(parent, ec))
        return Unexpected(Error::io(std::error_code(ENOENT, std::generic_category()),
                                    fmt::format("{}: {}", parent.string(), os_error_text(ENOENT))));
      // An existing file is the user's: an export never replaces it.
      if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found)
        return Unexpected(Error::cli(fmt::format("{} already exists; choose another name", path.string())));
      return path;
    }
    auto home = util::home_dir();
    if (!home) return Unexpected(Error::cli("cannot determine home directory"));
    auto dir = *home / ".vek" / "exports";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Unexpected(Error::io(ec, fmt::format("{}: {}", dir.string(), os_error_text(ec.value()))));
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    const int64_t stamp = std::max<int64_t>(0, secs.count());
    // Two exports in one second get distinct names.
    auto path = dir / fmt::format("chat-{}.md", stamp);
    for (int n = 2; std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found; ++n)
      path = dir / fmt::format("chat-{}-{}.md", stamp, n);
    return path;
  }();
  Result<void> written = target ? util::atomic::atomic_write(*target, markdown) : Result<void>(Unexpected(target.error()));
  if (!written) {
    line(ctx.out, red(fmt::format("Export failed: {}", written.error().display())));
    return false;
  }
  line(ctx.out, green(fmt::format("Exported to: {}", target->string())));
  return false;
}

Result<bool> cmd_copy(CommandContext& ctx) {
  std::string_view which = ctx.args ? *ctx.args : "last";
  if (which != "last" && which != "all") {
    line(ctx.out, red(fmt::format("Copy failed: {}", "usage: /copy [last|all]")));
    return false;
  }
  std::string text = which == "last" ? export_md::last_assistant_text(ctx.session)
                                     : export_md::build_chat_markdown(ctx.session);
  auto r = export_md::copy_to_clipboard(text);
  if (r.copied) {
    line(ctx.out, green("Copied to clipboard"));
  } else if (r.by == "osc52") {
    line(ctx.out, yellow("Sent to the terminal's clipboard (OSC 52); no clipboard program accepted the text, "
                         "and the terminal may ignore the sequence"));
  } else {
    line(ctx.out, red(fmt::format("Copy failed: {}", r.failure)));
  }
  return false;
}

}  // namespace vek::commands
