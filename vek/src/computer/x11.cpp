/*
 * Drives an X11 desktop by running xdotool, xprop and import as child processes and reading what
 * they print. An app name is turned into window ids by find_windows, and the first id found stands
 * for the app in inspect_app and in the snapshot that capture builds. Acting takes another path:
 * pin checks the recorded window and stores it in window_, and act then focuses exactly that
 * window before sending any input. So pin has to succeed before act can do anything, and a failed
 * pin leaves act without a target.
 */
#include "computer/x11.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "computer/files.hpp"
#include "computer/util.hpp"
#include "util/ascii.hpp"
#include "util/env.hpp"
#include "util/home.hpp"
#include "util/interrupt.hpp"
#include "util/process.hpp"
#include "util/tool_child.hpp"

namespace vek::computer::x11 {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Bounds on what is asked of the desktop in one call.
constexpr std::size_t kMaxWindows = 64;
// Each matching process costs find_windows one more xdotool search, so this also bounds the number
// of child processes.
constexpr std::size_t kMaxPids = 32;
constexpr std::size_t kMaxProcEntries = 65536;
constexpr std::size_t kMaxTyped = 20000;

// Errors cover only a program that could not be run, ran out of time or was interrupted. A
// non-zero exit still returns as a result, so callers that care must test success(). argv must not
// be empty, because its first entry names the program in messages.
std::expected<vek::util::ProcessOutput, std::string> run(std::vector<std::string> argv,
                                                          std::chrono::milliseconds limit = 10s) {
  vek::util::ProcessSpec spec;
  spec.argv = std::move(argv);
  vek::util::tool_child::prepare(spec);
  spec.timeout = limit;
  // The user's interrupt ends a long run (a long text being typed).
  spec.stop = vek::util::interrupt::bound();
  spec.end_group_on_exit = true;
  // Output is limited to 1 MiB.
  spec.max_output = 1 << 20;
  const std::string program = spec.argv.front();
  auto out = vek::util::run_process(spec);
  if (!out) return std::unexpected(fmt::format("run {}: {}", program, out.error().display()));
  if (out->timed_out) return std::unexpected(fmt::format("{} did not finish in time", program));
  if (out->stopped) return std::unexpected(fmt::format("{} was interrupted", program));
  return std::move(*out);
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  auto b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

bool on_path(std::string_view program) {
  return vek::util::find_executable(program, "/usr/bin:/bin").has_value();
}

// Window ids printed one a line in decimal.
std::vector<std::string> window_ids(std::string_view out) {
  std::vector<std::string> ids;
  size_t start = 0;
  while (start < out.size() && ids.size() < kMaxWindows) {
    size_t nl = out.find('\n', start);
    std::string line = trim(out.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    // Lines that are not purely digits are skipped, so "12\n\nabc\n34" gives 12 and 34.
    if (!line.empty() && std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; }))
      ids.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return ids;
}

// The exit status is not examined: a search that matched nothing and one that could not run both
// give an empty list.
std::vector<std::string> search(std::vector<std::string> criteria) {
  std::vector<std::string> argv = {"xdotool", "search", "--onlyvisible"};
  for (auto& c : criteria) argv.push_back(std::move(c));
  auto out = run(std::move(argv));
  if (!out) return {};
  return window_ids(out->out);
}

// Processes whose name (comm, or the file name of their program) is the
// app's, ignoring ASCII case.
std::vector<std::string> pids_named(std::string_view app) {
  // Linux cuts comm to 15 characters, so a longer program name can only match through the exe link
  // tried second. An empty app must not get here, since an unreadable comm is empty too and would
  // match; find_windows turns it away first.
  std::vector<std::string> pids;
  const std::string want = vek::util::ascii_lower(app);
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  std::size_t seen = 0;
  while (dirent* e = ::readdir(d)) {
    if (++seen > kMaxProcEntries || pids.size() >= kMaxPids) break;
    std::string_view n = e->d_name;
    if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream comm(fmt::format("/proc/{}/comm", n));
    std::string name;
    std::getline(comm, name);
    bool match = vek::util::ascii_lower(name) == want;
    if (!match) {
      char buf[4096];
      // readlink adds no terminating zero, so the view below is built from the returned length. It
      // fails for processes whose link this user may not read, and those are then judged by comm
      // alone.
      ssize_t len = ::readlink(fmt::format("/proc/{}/exe", n).c_str(), buf, sizeof buf - 1);
      if (len > 0) {
        std::string_view exe(buf, static_cast<size_t>(len));
        auto slash = exe.rfind('/');
        match = vek::util::ascii_lower(exe.substr(slash == std::string_view::npos ? 0 : slash + 1)) == want;
      }
    }
    if (match) pids.emplace_back(n);
  }
  ::closedir(d);
  return pids;
}

// Tries the window class, then the instance name, and only then the processes called app, whose
// windows may carry a quite different class. Order matters because callers take the first id as
// the app's window.
std::vector<std::string> find_windows(std::string_view app) {
  if (app.empty()) return {};
  auto ids = search({"--class", exact_pattern(app)});
  if (ids.empty()) ids = search({"--classname", exact_pattern(app)});
  if (!ids.empty()) return ids;
  for (const auto& pid : pids_named(app)) {
    for (auto& id : search({"--pid", pid})) {
      if (ids.size() >= kMaxWindows) break;
      // Two processes can lead to the same window, so repeated ids are dropped.
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
  }
  return ids;
}

// A window id as xdotool prints it (decimal digits); nothing when it does
// not fit 64 bits.
std::optional<std::uint64_t> parse_window_id(std::string_view id) {
  // from_chars reports overflow instead of wrapping, and requiring the end to be reached refuses
  // trailing characters such as in "12x".
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  if (id.empty() || ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> window_pid(const std::string& id) {
  auto out = run({"xdotool", "getwindowpid", id});
  if (!out || !out->success()) return std::nullopt;
  std::string t = trim(out->out);
  // Ten digits are enough for the largest 32-bit value, 4294967295, and the cap keeps stoull from
  // throwing on overflow. A ten-digit number above that, such as 4294967296, is refused two lines
  // further on.
  if (t.empty() || t.size() > 10 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned long long v = std::stoull(t);
  if (v > 0xffffffffull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::optional<std::string> window_class(const std::string& id) {
  auto out = run({"xprop", "-id", id, "WM_CLASS"});
  if (!out || !out->success()) return std::nullopt;
  return parse_wm_class(out->out);
}

std::string window_name(const std::string& id) {
  auto out = run({"xdotool", "getwindowname", id});
  if (!out || !out->success()) return {};
  return trim(out->out);
}

std::optional<std::string> focused_window() {
  auto out = run({"xdotool", "getwindowfocus"});
  if (!out || !out->success()) return std::nullopt;
  auto ids = window_ids(out->out);
  if (ids.empty()) return std::nullopt;
  return ids.front();
}

struct Rect {
  long long x = 0, y = 0, w = 0, h = 0;
};

// Expects output holding "Position: 100,50" and "Geometry: 800x600", which gives x 100, y 50, w
// 800 and h 600. Both parts must parse, or there is no rectangle and click refuses to act.
std::optional<Rect> geometry(const std::string& id) {
  auto out = run({"xdotool", "getwindowgeometry", id});
  if (!out || !out->success()) return std::nullopt;
  Rect r;
  auto pos = out->out.find("Position:");
  auto geo = out->out.find("Geometry:");
  if (pos == std::string::npos || geo == std::string::npos) return std::nullopt;
  if (std::sscanf(out->out.c_str() + pos, "Position: %lld,%lld", &r.x, &r.y) != 2) return std::nullopt;
  if (std::sscanf(out->out.c_str() + geo, "Geometry: %lldx%lld", &r.w, &r.h) != 2) return std::nullopt;
  return r;
}

// Folds the two kinds of failure into one: a run that gave no result and a run that exited with an
// error. What xdotool wrote is cut to 300 bytes, and the exit status stands in when it wrote
// nothing.
std::expected<void, std::string> checked(std::expected<vek::util::ProcessOutput, std::string> out) {
  if (!out) return std::unexpected(out.error());
  if (!out->success()) {
    // xdotool's own words on standard error, without control characters.
    std::string why = trim(out->err);
    why.erase(std::remove_if(why.begin(), why.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }),
              why.end());
    if (why.size() > 300) why.resize(300);
    return std::unexpected(why.empty() ? fmt::format("xdotool failed with {}", out->status_text()) : why);
  }
  return {};
}

// The window, raised and given the input focus. Keys go to whichever
// window has the focus, so the focus is read back: a window that vanished
// in the meantime leaves it elsewhere, and nothing is sent there.
std::expected<std::string, std::string> focus_window(const std::string& id) {
  (void)run({"xdotool", "windowraise", id});
  // With --sync xdotool waits for the window to get the focus, so a window that never takes it
  // would hold the call until the limit of 5 seconds.
  if (auto f = checked(run({"xdotool", "windowfocus", "--sync", id}, 5s)); !f) return std::unexpected(f.error());
  // An absent answer also differs from id, so a failed focus query stops the action as well.
  if (focused_window() != id)
    return std::unexpected(
        std::string("the window of the snapshot did not take the focus; call computer.get_app_state again"));
  return id;
}

// Sends all the names in one xdotool run, pressed in the order given. --clearmodifiers lifts
// modifiers the user is holding, which would otherwise change the keys, and "--" ends the options.
std::expected<void, std::string> key_names(std::vector<std::string> names) {
  std::vector<std::string> argv = {"xdotool", "key", "--clearmodifiers", "--"};
  for (auto& n : names) argv.push_back(std::move(n));
  return checked(run(std::move(argv)));
}

std::expected<void, std::string> type_text(std::string_view text) {
  if (text.size() > kMaxTyped) return std::unexpected(fmt::format("text too long to type ({} bytes, at most {})", text.size(), kMaxTyped));
  // Time grows with the text: 8 ms between characters are asked for and 20 ms a byte allowed, on
  // top of 10 seconds. So 500 bytes get 20 seconds and the full 20000 get 410.
  auto limit = 10s + std::chrono::milliseconds(20 * text.size());
  // The text follows "--", so text starting with a dash is typed and not read as an option.
  return checked(run({"xdotool", "type", "--clearmodifiers", "--delay", "8", "--", std::string(text)},
                     std::chrono::duration_cast<std::chrono::milliseconds>(limit)));
}

// Fractions and numbers written as strings count as absent, so click reports "missing x" for "x":
// "10".
std::optional<std::int64_t> int_field(const json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return std::nullopt;
}

// Expects a lower-case name and returns the X key name; several spellings may share one, as pageup
// and page_up both give Prior.
std::optional<std::string> named_key(const std::string& lower) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"up", "Up"},         {"down", "Down"},        {"left", "Left"},         {"right", "Right"},
      {"enter", "Return"},  {"return", "Return"},    {"tab", "Tab"},           {"esc", "Escape"},
      {"escape", "Escape"}, {"delete", "BackSpace"}, {"backspace", "BackSpace"}, {"home", "Home"},
      {"end", "End"},       {"pageup", "Prior"},     {"page_up", "Prior"},     {"pagedown", "Next"},
      {"page_down", "Next"}, {"space", "space"},     {"insert", "Insert"},
  };
  for (const auto& [k, v] : kNames)
    if (lower == k) return std::string(v);
  // Function keys F1 to F24.
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f' &&
      std::all_of(lower.begin() + 1, lower.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // At most two digits reach this point, so stoi cannot overflow. "f5" and "f05" both give F5,
    // while "f0" and "f25" fall through to nothing.
    int n = std::stoi(lower.substr(1));
    if (n >= 1 && n <= 24) return fmt::format("F{}", n);
  }
  return std::nullopt;
}

// The Mac names and symbols are accepted too: option counts as alt, and cmd as super rather than
// ctrl. The symbols match because they have no ASCII letters to lower.
std::optional<std::string> modifier(const std::string& lower) {
  if (lower == "ctrl" || lower == "control") return "ctrl";
  if (lower == "shift") return "shift";
  if (lower == "alt" || lower == "option" || lower == "\u2325") return "alt";
  if (lower == "cmd" || lower == "command" || lower == "\u2318" || lower == "super" || lower == "win" ||
      lower == "windows" || lower == "meta")
    return "super";
  return std::nullopt;
}

}  // namespace

// xdotool reads its search text as a regular expression, so without the anchors "code" would also
// find "vscode". Special characters are escaped: "a.b" becomes ^a\.b$.
std::string exact_pattern(std::string_view text) {
  std::string out = "^";
  for (char c : text) {
    // strchr also finds the terminating zero of the list, hence the separate test for a zero
    // character.
    if (std::strchr(".[]{}()\\*+?^$|", c) && c != '\0') out.push_back('\\');
    out.push_back(c);
  }
  return out + "$";
}

// Unlike key_chord given a single piece, this also accepts a lone modifier or a plain character:
// "Control" gives ctrl and "A" gives a.
std::optional<std::string> key_name(std::string_view piece) {
  const std::string lower = vek::util::ascii_lower(piece);
  if (auto m = modifier(lower)) return m;
  if (auto n = named_key(lower)) return n;
  if (lower.size() == 1 && lower[0] > 0x20 && lower[0] < 0x7f) return lower;
  return std::nullopt;
}

// Splits at each plus sign, trims the pieces and drops empty ones. "Ctrl + Shift + T" becomes
// ctrl+shift+t, "Esc" becomes Escape, and "ctrl+a+b" is refused because a is neither a modifier
// nor last.
std::optional<std::string> key_chord(std::string_view key) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t plus = key.find('+', start);
    std::string p = trim(key.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (!p.empty()) pieces.push_back(std::move(p));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (pieces.empty()) return std::nullopt;
  // A lone letter is not a chord and yields nothing here; press_key then types it as text, which
  // keeps "A" a capital where a chord would lower it.
  if (pieces.size() == 1) return named_key(vek::util::ascii_lower(pieces[0]));
  std::string chord;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string lower = vek::util::ascii_lower(pieces[i]);
    std::optional<std::string> name = modifier(lower);
    // Modifiers and then one key: a chord of several plain keys would
    // type them one after another ("c+u+r+l"), text no check has seen.
    if (!name && i + 1 < pieces.size()) return std::nullopt;
    if (!name) name = named_key(lower);
    // A plain printable ASCII character names its own key ("a", "4", "/").
    if (!name && pieces[i].size() == 1 && pieces[i][0] > 0x20 && pieces[i][0] < 0x7f) name = lower;
    if (!name) return std::nullopt;
    chord += (i ? "+" : "") + *name;
  }
  return chord;
}

// Accepts exactly one UTF-8 sequence, whose length is read from the lead byte: "é" is C3 A9, and
// C3 announces two bytes. A sequence cut short, a second character or a wrong continuation byte is
// refused.
bool one_character(std::string_view text) {
  if (text.empty()) return false;
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || text.size() != len) return false;
  for (std::size_t i = 1; i < len; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) return false;
  // Space and the control characters are refused here; the key name "space" covers the former.
  if (len == 1) return lead > 0x20 && lead < 0x7f;
  // C1 controls (U+0080 to U+009F) are no characters to type either.
  return !(len == 2 && lead == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0);
}

std::optional<std::string> parse_wm_class(std::string_view out) {
  // WM_CLASS(STRING) = "instance", "Class"
  auto eq = out.find('=');
  // xprop prints no equals sign when the window lacks the property, so such a window has no class.
  if (eq == std::string_view::npos) return std::nullopt;
  std::vector<std::string> strings;
  size_t i = eq + 1;
  while (i < out.size() && strings.size() < 2) {
    auto open = out.find('"', i);
    if (open == std::string_view::npos) break;
    std::string s;
    size_t j = open + 1;
    for (; j < out.size() && out[j] != '"'; ++j) {
      // A backslash makes the next character literal, so an escaped quote neither ends the string
      // nor loses its place in the name.
      if (out[j] == '\\' && j + 1 < out.size()) ++j;
      s.push_back(out[j]);
    }
    if (j >= out.size()) break;
    strings.push_back(std::move(s));
    i = j + 1;
  }
  // The second string, the class, is what counts as the bundle id; the instance name before it is
  // only parsed to get past it.
  if (strings.size() < 2 || strings[1].empty()) return std::nullopt;
  return strings[1];
}

// Gathers everything that is missing into one message instead of stopping at the first. The X
// server can be probed only when DISPLAY is set and xdotool is there to ask it.
std::expected<void, std::string> preflight() {
  std::vector<std::string> missing;
  auto display = vek::util::env::get("DISPLAY");
  const bool xdotool = on_path("xdotool");
  if (!display || display->empty()) {
    missing.push_back("an X display (DISPLAY is not set)");
  } else if (xdotool) {
    auto out = run({"xdotool", "getdisplaygeometry"}, 5s);
    if (!out || !out->success()) missing.push_back("an X server answering at DISPLAY");
  }
  if (!xdotool) missing.push_back("xdotool");
  if (!on_path("import")) missing.push_back("import (ImageMagick)");
  if (!on_path("xprop")) missing.push_back("xprop (x11-utils)");
  if (missing.empty()) return {};
  std::string list;
  for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
  return std::unexpected(fmt::format("Computer Use needs an X11 desktop; missing: {}.", list));
}

// The pid, class and window id describe the first window found, while the titles come from all of
// them and frontmost is true when any of them has the focus. A pid or class that cannot be read
// stays absent and is no error.
std::expected<AppState, std::string> inspect_app(std::string_view app) {
  auto ids = find_windows(app);
  if (ids.empty()) return std::unexpected(fmt::format("process not found: {}", app));
  AppState s;
  auto window = parse_window_id(ids.front());
  if (!window) return std::unexpected(fmt::format("bad window id for {}", app));
  s.window = *window;
  s.pid = window_pid(ids.front());
  s.bundle_id = window_class(ids.front());
  auto focus = focused_window();
  for (const auto& id : ids) {
    std::string name = window_name(id);
    if (!name.empty()) s.windows.push_back(std::move(name));
    if (focus && *focus == id) s.frontmost = true;
  }
  return s;
}

// Answers only while the window still belongs to pid; an unreadable owner counts as a mismatch,
// because an empty optional never equals a number.
std::optional<std::string> window_class_of(std::uint64_t window, std::uint32_t pid) {
  const std::string id = std::to_string(window);
  if (window_pid(id) != pid) return std::nullopt;
  return window_class(id);
}

std::expected<std::string, std::string> bundle_id(std::string_view app) {
  auto ids = find_windows(app);
  if (ids.empty()) return std::unexpected(fmt::format("process not found: {}", app));
  auto cls = window_class(ids.front());
  if (!cls) return std::unexpected(fmt::format("no WM_CLASS on the window of {}", app));
  return *cls;
}

std::expected<std::filesystem::path, std::string> screenshot_dir() {
  auto home = vek::util::home_dir();
  if (!home) return std::unexpected(std::string("home directory not found"));
  std::filesystem::path dir = *home / ".vek" / "computer-screenshots";
  if (auto made = files::make_dirs(dir); !made) return std::unexpected(made.error());
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the folder's place is refused, as is a
  // folder owned by another user.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return std::unexpected(fmt::format("create {}: not a folder of this user", dir.string()));
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(fmt::format("create {}: {}", dir.string(), std::strerror(errno)));
  return dir;
}

// Keeps the newest files by modification time, with the path deciding ties. With 10 pictures and
// keep at 8 the two oldest go. Failures to list or remove are passed over, so a capture does not
// fail for them.
void prune_screenshots(const std::filesystem::path& dir, std::size_t keep) {
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> shots;
  std::error_code ec;
  std::size_t seen = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (++seen > 100000) break;
    // is_regular_file follows links, so links need the second test to be left out of the count and
    // the removal.
    if (!it->is_regular_file(ec) || it->is_symlink(ec) || it->path().extension() != ".png") continue;
    shots.emplace_back(it->last_write_time(ec), it->path());
  }
  if (shots.size() <= keep) return;
  std::sort(shots.begin(), shots.end());
  for (size_t i = 0; i + keep < shots.size(); ++i) std::filesystem::remove(shots[i].second, ec);
}

std::expected<json, std::string> X11Backend::capture(std::string_view app, std::string_view mode) {
  auto state = inspect_app(app);
  if (!state) return std::unexpected(state.error());
  json shot = nullptr;
  // Each mode other than "ax" takes a picture; in "ax" the screenshot field stays null and the
  // folder is not touched.
  if (mode != "ax") {
    auto dir = screenshot_dir();
    if (!dir) return std::unexpected(dir.error());
    std::filesystem::path file = *dir / fmt::format("{}-{}.png", util::sanitize(app), util::now_ms());
    // The picture shows the whole screen (the root window), not just the app's window, so its
    // pixels match the screen coordinates that click takes.
    auto out = run({"import", "-silent", "-window", "root", file.string()}, 30s);
    if (!out) return std::unexpected(out.error());
    if (!out->success()) return std::unexpected(fmt::format("import failed with {}", out->status_text()));
    ::chmod(file.c_str(), 0600);
    // Pruning comes after the new picture is written, so that picture counts towards the number
    // kept.
    prune_screenshots(*dir, kKeptScreenshots);
    shot = file.string();
  }
  json windows = json::array();
  for (const auto& w : state->windows) windows.push_back(w);
  return json{{"backend", name()},
              {"bundle_id", state->bundle_id ? json(*state->bundle_id) : json(nullptr)},
              {"elements", json::array()},
              {"frontmost", state->frontmost},
              {"mode", std::string(mode)},
              {"note", "x11 backend: click needs x/y pixels (no element indices)."},
              {"pid", state->pid ? json(*state->pid) : json(nullptr)},
              {"screenshot", shot},
              {"window_id", state->window},
              {"windows", windows}};
}

std::expected<json, std::string> X11Backend::list_apps() {
  if (auto p = preflight(); !p) return std::unexpected(p.error());
  auto ids = search({"--name", ""});
  auto focus = focused_window();
  json apps = json::array();
  std::vector<std::pair<std::string, std::optional<std::uint32_t>>> seen;
  for (const auto& id : ids) {
    auto cls = window_class(id);
    // Windows without a class cannot be named as an app and are left out.
    if (!cls) continue;
    auto pid = window_pid(id);
    bool front = focus && *focus == id;
    // One entry stands for each pair of class and pid: two windows of one process merge, while two
    // processes of the same class stay apart.
    auto it = std::find(seen.begin(), seen.end(), std::make_pair(*cls, pid));
    if (it != seen.end()) {
      // seen and apps grow together, so a position in one is the position in the other. The
      // focused window may come after its app was first listed, so the flag is set on the earlier
      // entry.
      if (front) apps[it - seen.begin()]["frontmost"] = true;
      continue;
    }
    seen.emplace_back(*cls, pid);
    apps.push_back({{"bundle_id", *cls}, {"frontmost", front}, {"name", *cls},
                    {"pid", pid ? json(*pid) : json(nullptr)}});
  }
  return json{{"apps", apps}};
}

// Fixes the window that act will use and returns its class as read now, so the caller can judge
// the very window that will receive the input.
std::expected<std::optional<std::string>, std::string> X11Backend::pin(std::optional<std::uint64_t> window,
                                                                       std::optional<std::uint32_t> pid) {
  // Clearing first means that each failure below leaves no window, and act refuses until a later
  // pin succeeds.
  window_.reset();
  const std::string again = "; call computer.get_app_state again before acting";
  if (!window) return std::unexpected("the snapshot recorded no window" + again);
  const std::string id = std::to_string(*window);
  // A window that is gone has no class; one now owned by another process
  // (the app quit and another took its place) is not the judged one.
  auto cls = window_class(id);
  if (!cls) return std::unexpected("the window of the snapshot is gone" + again);
  // Two absent pids are equal, so a window that named no process at the snapshot passes only if it
  // still names none.
  if (window_pid(id) != pid) return std::unexpected("the window of the snapshot now belongs to another process" + again);
  window_ = id;
  return std::optional<std::string>(*cls);
}

std::expected<json, std::string> X11Backend::act(std::string_view action, std::string_view app, const json& input) {
  const json done = {{"backend", name()}};
  // Every action goes to the window the snapshot recorded, never to one
  // found again by name (which could now be another app's).
  auto focus_app = [&](std::string_view) -> std::expected<std::string, std::string> {
    if (!window_)
      return std::unexpected(std::string("no window recorded for this action; call computer.get_app_state again"));
    return focus_window(*window_);
  };
  // Turns the outcome of a key, type or click call into the shared success answer or its error.
  auto finish = [&](std::expected<void, std::string> r) -> std::expected<json, std::string> {
    if (!r) return std::unexpected(r.error());
    return done;
  };
  if (action == "drag" || action == "perform_secondary_action")
    return std::unexpected(
        fmt::format("{} needs the native AX/CGEvent backend or backend = \"cua-driver\"", action));
  // Both coordinates are checked before the window is focused, so bad input leaves the desktop as
  // it was. The other actions keep the same order.
  if (action == "click") {
    auto x = int_field(input, "x");
    if (!x) return std::unexpected(std::string("missing x"));
    auto y = int_field(input, "y");
    if (!y) return std::unexpected(std::string("missing y"));
    auto id = focus_app(app);
    if (!id) return std::unexpected(id.error());
    // The pointer goes only into the session app's own window: a click
    // elsewhere on the screen would act on an app no policy judged.
    auto r = geometry(*id);
    // The right and lower edges are outside: a window at 100, 50 of size 800x600 takes x from 100
    // to 899 and y from 50 to 649. An unreadable geometry also refuses the click.
    if (!r || *x < r->x || *y < r->y || *x >= r->x + r->w || *y >= r->y + r->h)
      return std::unexpected(
          fmt::format("click at {}, {} is outside the window of {}; clicks go only to the session app's window", *x,
                      *y, app));
    // Move and click share one xdotool run, and --sync makes the click wait until the pointer has
    // moved.
    return finish(checked(run({"xdotool", "mousemove", "--sync", std::to_string(*x), std::to_string(*y), "click",
                               "1"})));
  }
  if (action == "set_value" || action == "type_text") {
    auto text = util::str_field(input, "text");
    if (!text) return std::unexpected(text.error());
    auto id = focus_app(app);
    if (!id) return std::unexpected(id.error());
    // Selecting everything first makes the typed text replace the old content; type_text skips
    // this and types at the cursor.
    if (action == "set_value")
      if (auto r = key_names({"ctrl+a"}); !r) return std::unexpected(r.error());
    return finish(type_text(*text));
  }
  if (action == "press_key") {
    auto key = util::str_field(input, "key");
    if (!key) return std::unexpected(key.error());
    auto chord = key_chord(*key);
    // One key only: a longer text would be typed past the checks on typed text.
    if (!chord && !one_character(*key))
      return std::unexpected(std::string(
          "press_key takes a key name or a combination joined with \"+\" (such as Return or ctrl+a); use "
          "computer.type_text for text"));
    auto id = focus_app(app);
    if (!id) return std::unexpected(id.error());
    // A recognised name or combination is pressed as a key, and only a single plain character
    // falls through to be typed.
    if (chord) return finish(key_names({*chord}));
    return finish(type_text(*key));
  }
  if (action == "scroll") {
    // Any direction other than "up", including none at all, scrolls down.
    bool up = input.is_object() && input.contains("direction") && input["direction"].is_string() &&
              input["direction"].get<std::string>() == "up";
    std::int64_t count = 3;
    // An absent or negative amount keeps the default of 3, and larger ones stop at 20, so 50 sends
    // 20 key presses.
    if (auto a = int_field(input, "amount"); a && *a >= 0) count = std::min<std::int64_t>(*a, 20);
    auto id = focus_app(app);
    if (!id) return std::unexpected(id.error());
    // An amount of 0 still brings the window to the front, then succeeds without sending a key.
    if (count == 0) return done;
    // Scrolling is done with arrow keys: amount 2 with "up" sends Up Up in a single run.
    return finish(key_names(std::vector<std::string>(static_cast<size_t>(count), up ? "Up" : "Down")));
  }
  if (action == "select_text") {
    std::string mode = "all";
    if (input.is_object() && input.contains("mode") && input["mode"].is_string()) mode = input["mode"].get<std::string>();
    // Other modes are refused before the focus moves; leaving mode out means "all".
    if (mode != "all")
      return std::unexpected(std::string("only mode=all is implemented without the native AXTextMarker backend"));
    auto id = focus_app(app);
    if (!id) return std::unexpected(id.error());
    return finish(key_names({"ctrl+a"}));
  }
  return std::unexpected(fmt::format("unknown computer action: {}", action));
}

}  // namespace vek::computer::x11
