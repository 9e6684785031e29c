/*
 * Runs one task through one engine turn and leaves a trace that a program can read. The task text
 * is resolved first, so a bad task returns before any event is printed or the session is touched.
 * The turn then runs between a start event and a result event. The tombstone is written before the
 * result event because that event carries its path, and the session is saved after both.
 */
#include "app/run_auto.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <chrono>
#include <cstring>
#include <iterator>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/frontend.hpp"
#include "provider/text_util.hpp"
#include "record/record.hpp"
#include "session/session_file.hpp"
#include "util/files.hpp"
#include "util/home.hpp"

namespace vek::app::run_auto {

namespace {

namespace fs = std::filesystem;

// Only these six ASCII characters count as blank, so a text holding just a no-break space still
// has content.
bool has_content(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") != std::string_view::npos;
}

// A task larger than this is no task a person wrote.
constexpr size_t kMaxTaskBytes = 16u << 20;

// The whole file, or the reason it cannot be read (a folder, a missing
// file, an endless device) as the system words it.
std::expected<std::string, std::string> read_task_file(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor out of any program started by exec while the file is being
  // read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string text;
  std::string why;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that arrives before any data is read is not a failure; the read is simply tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    // Checked before the append, so `text` never grows past the limit and an endless device stops
    // the loop. A file of exactly 16777216 bytes still passes; one byte more is refused.
    if (text.size() + static_cast<size_t>(n) > kMaxTaskBytes) {
      why = fmt::format("larger than {} bytes", kMaxTaskBytes);
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // An empty `why` is the mark of success. The loop leaves by break alone, so the descriptor is
  // closed on every path.
  if (!why.empty()) return std::unexpected(std::move(why));
  return text;
}

}  // namespace

Result<std::string> task::resolve(const std::optional<fs::path>& task_file, const std::optional<std::string>& prompt,
                                  std::istream& in) {
  // A named task file settles the matter: if it fails, neither the prompt nor stdin is tried. Its
  // text is also taken as it is, even when blank, whereas a blank prompt falls through to stdin.
  if (task_file) {
    auto text = read_task_file(*task_file);
    if (text && !provider::text::is_utf8(*text)) text = std::unexpected("stream did not contain valid UTF-8");
    if (!text) return Unexpected(Error::cli(fmt::format("--task {}: {}", task_file->string(), text.error())));
    return std::move(*text);
  }
  if (prompt && has_content(*prompt)) return *prompt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Unexpected(Error::cli("reading task from stdin: read failed"));
  if (!provider::text::is_utf8(text)) {
    return Unexpected(Error::cli("reading task from stdin: stream did not contain valid UTF-8"));
  }
  if (has_content(text)) return text;
  return Unexpected(Error::cli("no task: pass --task FILE, a prompt, or pipe stdin"));
}

std::string event_line(std::string_view type, std::string_view status, std::string_view run_id,
                       const std::optional<std::string>& tombstone) {
  // The ordered type keeps insertion order, so the keys come out exactly in the order they are set
  // here.
  nlohmann::ordered_json line;
  line["run_id"] = run_id;
  line["status"] = status;
  line["tombstone"] = tombstone ? nlohmann::ordered_json(*tombstone) : nlohmann::ordered_json(nullptr);
  line["type"] = type;
  // Indent -1 keeps the object on one line and line feeds inside strings are escaped, so one event
  // is one line. Bytes that are not valid UTF-8 are replaced; the default handler would throw.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string tombstone::summary(std::string_view task) {
  std::string_view first = task.substr(0, task.find('\n'));
  // The line is shorter than the task only when a line feed was found. A carriage return at the
  // end of a task without one therefore stays.
  if (first.size() < task.size() && !first.empty() && first.back() == '\r') first.remove_suffix(1);
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < first.size() && chars < 200;) {
    auto b = static_cast<unsigned char>(first[i]);
    // The lead byte gives the length of the character: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is
    // 14, so three; 0xF0 >> 3 is 30, so four. A stray continuation byte counts as one character.
    // The cut at 200 thus falls between characters, and 200 two-byte letters keep all their 400
    // bytes.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence broken off at the end of the line must not carry `i` past it.
    len = std::min(len, first.size() - i);
    if (first[i] == '"') {
      out += '\'';
    } else {
      out.append(first, i, len);
    }
    i += len;
    ++chars;
  }
  return out;
}

std::string tombstone::render(std::string_view run_id, std::string_view status, int32_t exit_code,
                              uint64_t epoch_secs, std::string_view task) {
  record::Value doc = record::Value::map();
  doc.set("run_id", record::Value::of_string(std::string(run_id)));
  doc.set("status", record::Value::of_string(std::string(status)));
  doc.set("exit_code", record::Value::of_int(exit_code));
  doc.set("epoch_secs", record::Value::of_uint(epoch_secs));
  doc.set("task", record::Value::of_string(summary(task)));
  // Only an integer beyond the signed 64-bit range can fail, and the clock
  // does not reach it.
  return record::emit_toml(doc).value_or("");
}

Result<fs::path> tombstone::write(std::string_view run_id, std::string_view task, std::string_view status,
                                  int32_t exit_code) {
  // The id becomes a file name below, so it is checked before any folder is made.
  if (!session::storage::is_valid_session_id(run_id)) {
    return Unexpected(Error::io_text("invalid run id", EINVAL));
  }
  auto home = util::home_dir();
  fs::path dir = (home ? *home : fs::path(".")) / ".vek" / "runs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  using namespace std::chrono;
  auto secs = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned number;
  // it is recorded as 0.
  std::string text = render(run_id, status, exit_code, secs < 0 ? 0 : static_cast<uint64_t>(secs), task);
  fs::path path = dir / fmt::format("{}.toml", run_id);
  // The tombstone holds the task's words: written whole, private to the user.
  if (auto w = util::atomic::atomic_write(path, text); !w) return Unexpected(w.error());
  return path;
}

Result<void> run(engine::Engine& engine, session::Session& session, const cli::Cli& cli, std::istream& in) {
  std::optional<fs::path> task_file;
  if (cli.run_task) task_file = fs::path(*cli.run_task);
  auto task = task::resolve(task_file, cli.prompt, in);
  if (!task) return Unexpected(task.error());

  session.push_user(*task);
  const auto& console = engine.console();
  console.write_out(event_line("status", "run --auto: starting", session.id, std::nullopt));
  Result<void> result;
  {
    repl_dispatch::CtrlC ctrl_c;
    result = engine.run_turn_json(session, ctrl_c.stop_token());
    ctrl_c.turn_ended();
    // Told to stop at once: the run ends in error with the status the
    // process leaves with.
    const bool ok = result.has_value() && !ctrl_c.pressed_twice();
    // A second Ctrl-C outweighs the turn's own result: a turn that returned success is still
    // recorded as "error" with 130. Any other failure gives 1.
    const std::string status = ok ? "ok" : "error";
    const int32_t exit_code = ok ? 0 : ctrl_c.pressed_twice() ? 130 : 1;
    std::optional<std::string> tombstone;
    // A tombstone that cannot be written does not fail the run; the result event then carries null
    // in its place.
    if (auto written = tombstone::write(session.id, *task, status, exit_code)) tombstone = written->string();
    console.write_out(event_line("result", status, session.id, tombstone));
    repl_dispatch::save_session(session);
    // This call may not return, so the result event and the saved session have to come before it.
    ctrl_c.leave_if_pressed_twice();
  }
  return result;
}

}  // namespace vek::app::run_auto
