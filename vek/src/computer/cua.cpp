/*
 * Works the desktop through an external driver process, spoken to over MCP on its standard
 * streams, with one-shot command-line runs as the fallback. A capture picks a window, remembers it
 * with the tokens of its elements, and returns what the driver saw; pin and act then rely on that
 * memory, so they fail until a capture has chosen a window. The memory, the client and the session
 * name live in one process-wide State behind one mutex. That mutex is not recursive and call_tool
 * takes it, so the backend's methods copy what they need in short scopes and release it before
 * calling the driver.
 */
#include "computer/cua.hpp"

#include <algorithm>
#include <climits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "computer/files.hpp"
#include "computer/util.hpp"
#include "computer/x11.hpp"
#include "mcp/config.hpp"
#include "mcp/transport.hpp"
#include "util/ascii.hpp"
#include "util/env.hpp"
#include "util/interrupt.hpp"
#include "util/process.hpp"
#include "util/tool_child.hpp"

namespace vek::computer::cua {

using nlohmann::json;

namespace {

constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

// Writes one line. Bytes that are not valid UTF-8 are replaced; the default handler would throw on
// them.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// "An integer": a JSON whole number within the signed 64-bit range.
std::optional<std::int64_t> as_int(const json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> int_at(const json& obj, const char* key) {
  // The const operator[] must not be used with an absent key, so contains is asked first.
  if (!obj.is_object() || !obj.contains(key)) return std::nullopt;
  return as_int(obj[key]);
}

// Shared by all backends of the process and touched only under state_mutex.
struct State {
  // The window chosen by the latest capture; pid and window_id are set together.
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> window_id;
  // Made when the State is built, so it outlives a restart of the driver but changes with
  // reset_state. The clock value is written in hex: 255 would give "vek-ff".
  std::string session = fmt::format("vek-{:x}", util::now_ms());
  // Null until a start has fully succeeded, which is how call_tool knows that it must start the
  // driver.
  std::unique_ptr<mcp::StdioClient> client;
  // Names of the tools whose input schema mentions element_token, learnt at each start.
  std::set<std::string> token_tools;
  // Element index to token, as given by the latest capture that listed elements.
  std::map<std::int64_t, std::string> tokens;
};

// Code that holds this must not enter call_tool, ingest, reset_state or session_name, which lock
// it themselves.
std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}
// The reference is good only while the caller holds state_mutex.
State& state() {
  static State s;
  return s;
}

// Belongs to one backend, while the running client is shared: a client already started keeps the
// command and telemetry choice it was started with until the next start.
struct Driver {
  std::string command;
  bool telemetry = false;
};

// The caller holds state_mutex. The steps follow the protocol: handshake, then tool list, then the
// session, under the same name after a restart so that arguments already built stay valid.
std::expected<void, std::string> start_locked(const Driver& d, State& s) {
  mcp::McpServerConfig cfg;
  cfg.command = d.command;
  cfg.args = {"mcp"};
  if (!d.telemetry) cfg.env["CUA_DRIVER_RS_TELEMETRY_ENABLED"] = "0";
  auto client = mcp::StdioClient::spawn(cfg);
  if (!client) return std::unexpected(fmt::format("{}. Install cua-driver: {}", client.error(), kInstallHint));
  if (auto init = (*client)->initialize(mcp::handshake_limit(cfg)); !init) return std::unexpected(init.error());
  auto tools = (*client)->send_request("tools/list", json::object(), kRequestLimit);
  // A failed listing is no reason to give up the driver: null yields an empty set, and actions
  // then go out without element tokens.
  s.token_tools = token_tools_of(tools ? *tools : json(nullptr));
  (void)(*client)->send_request("tools/call",
                                json{{"name", "start_session"}, {"arguments", {{"session", s.session}}}},
                                kRequestLimit);
  // Stored last, so a failure above leaves s.client null and the next call starts over. The answer
  // to start_session is dropped, so a driver that refuses it is still kept.
  s.client = std::move(*client);
  return {};
}

// Runs the driver once per attempt with the tool name and the arguments as JSON text. A bad exit
// or output without JSON is retried, while an error from run_process itself ends the fallback at
// once.
std::expected<ToolOut, std::string> cli_fallback(const Driver& d, std::string_view tool, json args) {
  if (tool == "get_window_state") {
    auto dir = x11::screenshot_dir();
    if (!dir) return std::unexpected(dir.error());
    // Must be added before the arguments are turned into text below. args is a copy, so the path
    // does not leak into the server retry in call_tool.
    args["screenshot_out_file"] = (*dir / fmt::format("cua-{}.png", util::now_ms())).string();
  }
  const std::string text = compact(args);
  auto delay = std::chrono::milliseconds(500);
  for (int attempt = 1; attempt <= 4; ++attempt) {
    vek::util::ProcessSpec spec;
    spec.argv = {d.command, "call", std::string(tool), text};
    vek::util::tool_child::prepare(spec);
    if (!d.telemetry) {
      // An unset environment is filled first, so the variable joins that set instead of standing
      // alone in a new one.
      if (!spec.env) spec.env = vek::util::tool_child::environment();
      (*spec.env)["CUA_DRIVER_RS_TELEMETRY_ENABLED"] = "0";
    }
    spec.timeout = kCliLimit;
    spec.stop = vek::util::interrupt::bound();
    spec.end_group_on_exit = true;
    // 64 << 20 is 67108864, which leaves room for a screenshot carried as base64 inside the JSON.
    spec.max_output = 64 << 20;
    auto out = vek::util::run_process(spec);
    if (!out) return std::unexpected(fmt::format("cua-driver CLI spawn: {}", out.error().display()));
    // A failing exit is a failed attempt, whatever it printed.
    if (out->success())
      if (auto doc = cli_json(out->out)) return from_cli(*doc);
    // The waits are 500, 1000 and 2000 ms, 3.5 seconds in all; after the fourth attempt there is
    // nothing left to wait for.
    if (attempt < 4) {
      std::this_thread::sleep_for(delay);
      delay *= 2;
    }
  }
  return std::unexpected(fmt::format("cua-driver CLI fallback for {}: no JSON after 4 attempts", tool));
}

// Tries the running server, then the command line, then a fresh server. The lock is held
// throughout, retries and waits included, so other callers queue behind a slow driver.
std::expected<ToolOut, std::string> call_tool(const Driver& d, std::string_view tool, json args) {
  // All driver traffic of the process goes one call at a time.
  std::lock_guard lock(state_mutex());
  State& s = state();
  if (!s.client)
    if (auto st = start_locked(d, s); !st) return std::unexpected(st.error());
  if (args.is_object() && !args.contains("session")) args["session"] = s.session;
  const json params = {{"name", std::string(tool)}, {"arguments", args}};
  auto first = s.client->send_request("tools/call", params, kRequestLimit);
  // A reply with isError set is still an answer and is returned as such; only a failed request
  // goes on to the fallback.
  if (first) return extract(*first);
  // The fallback's own error is dropped, and the final message names the two server failures.
  if (auto cli = cli_fallback(d, tool, args)) return *cli;
  // The server is ended and reaped with its client, then started afresh.
  s.client.reset();
  if (auto st = start_locked(d, s); !st) return std::unexpected(st.error());
  auto second = s.client->send_request("tools/call", params, kRequestLimit);
  if (second) return extract(*second);
  return std::unexpected(fmt::format("cua-driver {}: {}; retry: {}", tool, first.error(), second.error()));
}

// Keeps the first image only. Each failure gives nothing rather than an error, so a capture can go
// on without a saved picture.
std::optional<std::string> save_shot(const std::vector<std::string>& images, std::string_view app) {
  if (images.empty()) return std::nullopt;
  auto bytes = b64_decode(images.front());
  if (!bytes) return std::nullopt;
  auto dir = x11::screenshot_dir();
  if (!dir) return std::nullopt;
  // The app name comes from the driver's window list and is sanitized before it becomes part of a
  // file name.
  auto file = *dir / fmt::format("cua-{}-{}.png", util::sanitize(app), util::now_ms());
  if (!files::write_private(file, *bytes)) return std::nullopt;
  x11::prune_screenshots(*dir, x11::kKeptScreenshots);
  return file.string();
}

// Returns the elements as the driver sent them and keeps their tokens for act. An element with
// index 3 and token "t3" is stored as tokens[3] = "t3"; one without a whole-number index or a
// string token is still returned but gets no entry.
json ingest(const json& structured) {
  json elements = structured.is_object() && structured.contains("elements") && structured["elements"].is_array()
                      ? structured["elements"]
                      : json::array();
  std::lock_guard lock(state_mutex());
  auto& tokens = state().tokens;
  // Indexes are numbered per capture, so a token left from the last one could be sent for a
  // different element.
  tokens.clear();
  for (const auto& e : elements) {
    auto index = int_at(e, "index");
    if (index && e.contains("element_token") && e["element_token"].is_string())
      tokens[*index] = e["element_token"].get<std::string>();
  }
  return elements;
}

// Holds only its Driver. The active window and tokens are in the shared State, so a capture by one
// instance moves the target of the others.
class CuaBackend final : public ComputerBackend {
 public:
  CuaBackend(std::string command, bool telemetry) : d_{std::move(command), telemetry} {}
  std::string name() const override { return "cua-driver"; }

  std::expected<json, std::string> capture(std::string_view app, std::string_view mode) override {
    auto listed = call_tool(d_, "list_windows", json{{"on_screen_only", true}});
    if (!listed) return std::unexpected(listed.error());
    const json& st = listed->structured;
    // A reply without a window list is passed on as null, which choose_window reports as no
    // windows.
    auto w = choose_window(st.is_object() && st.contains("windows") ? st["windows"] : json(nullptr), app);
    if (!w) return std::unexpected(w.error());
    {
      // The scope ends before the next call_tool, which would otherwise wait for a lock its own
      // thread holds.
      std::lock_guard lock(state_mutex());
      state().pid = w->pid;
      state().window_id = w->window_id;
    }
    const json window_args = {{"pid", w->pid}, {"window_id", w->window_id}};
    // A placeholder: both branches below overwrite it.
    std::expected<ToolOut, std::string> got = std::unexpected(std::string());
    if (mode == "vision") {
      got = call_tool(d_, "screenshot", json{{"window_id", w->window_id}, {"format", "jpeg"}, {"quality", 85}});
      // A screenshot reply without a picture counts as a failure too, and the window state is
      // asked for instead.
      if (!got || got->images.empty()) got = call_tool(d_, "get_window_state", window_args);
    } else {
      got = call_tool(d_, "get_window_state", window_args);
    }
    if (!got) return std::unexpected(got.error());
    if (got->is_error) return std::unexpected(fmt::format("cua-driver capture failed: {}", compact(got->text)));
    json shot = nullptr;
    if (mode != "ax") {
      // A picture in the reply is preferred; failing that, the path the driver reports is passed
      // on. In "ax" mode shot stays null.
      if (auto saved = save_shot(got->images, w->app_name))
        shot = *saved;
      else if (got->structured.is_object() && got->structured.contains("screenshot_file_path"))
        shot = got->structured["screenshot_file_path"];
    }
    const bool vision = mode == "vision";
    // A bundle id only where one is known: an app name is no bundle id to
    // keep in the session.
    std::optional<std::string> bundle = identity(*w);
    // A window class that equals the app name is dropped as well, since the two cannot be told
    // apart here.
    if (bundle && *bundle == w->app_name && !w->bundle_id) bundle.reset();
    // ingest locks state_mutex, so no lock may be held here. It is skipped for "vision", which
    // returns no elements and no tree.
    json value = json{{"backend", "cua-driver"},
                {"mode", std::string(mode)},
                {"pid", w->pid},
                {"window_id", w->window_id},
                {"app", w->app_name},
                {"window_title", w->title},
                {"elements", vision ? json::array() : ingest(got->structured)},
                {"tree", vision ? json(nullptr) : got->text},
                {"screenshot", shot},
                {"note", "Prefer click by element index over pixels (som contract)."}};
    if (bundle) value["bundle_id"] = *bundle;
    return value;
  }

  // The driver acts on the window it chose at the capture: that window is
  // found again in the driver's list as it is now and handed back to be
  // judged by the allow and deny lists, as the desktop back end's is.
  std::expected<std::optional<std::string>, std::string> pin(std::optional<std::uint64_t> window,
                                                             std::optional<std::uint32_t> pid) override {
    const std::string again = "; call computer.get_app_state again before acting";
    std::int64_t chosen_pid = 0, chosen_window = 0;
    {
      std::lock_guard lock(state_mutex());
      if (!state().pid || !state().window_id)
        return std::unexpected(std::string("no active window \u2014 computer.get_app_state first"));
      chosen_pid = *state().pid;
      chosen_window = *state().window_id;
    }
    // An expectation the caller left out is not checked. A negative stored pid becomes a huge
    // unsigned number, so it cannot equal a 32-bit one.
    if ((window && static_cast<std::uint64_t>(chosen_window) != *window) ||
        (pid && static_cast<std::uint64_t>(chosen_pid) != *pid))
      return std::unexpected("the driver's window is not the one of the snapshot" + again);
    // Only on-screen windows are listed, so one that has since left the screen is reported as
    // gone.
    auto listed = call_tool(d_, "list_windows", json{{"on_screen_only", true}});
    if (!listed) return std::unexpected(listed.error());
    const json& st = listed->structured;
    const json* windows = st.is_object() && st.contains("windows") && st["windows"].is_array() ? &st["windows"] : nullptr;
    if (windows)
      for (const auto& entry : *windows) {
        // An entry without a usable window_id compares unequal and is skipped.
        if (int_at(entry, "window_id") != chosen_window) continue;
        // Window ids can be reused, so the same id under another pid is refused rather than
        // searched past.
        if (int_at(entry, "pid") != chosen_pid)
          return std::unexpected("the window of the snapshot now belongs to another process" + again);
        // A list of one with no app filter makes choose_window a plain parser for this entry.
        auto w = choose_window(json::array({entry}), "");
        if (!w) return std::unexpected(w.error());
        auto id = identity(*w);
        // Without an identity the allow and deny lists have nothing to judge, so the action is
        // refused.
        if (!id) return std::unexpected(std::string("target bundle_id unknown; cannot verify app policy"));
        return std::optional<std::string>(*id);
      }
    return std::unexpected("the window of the snapshot is gone" + again);
  }

  std::expected<json, std::string> list_apps() override {
    auto got = call_tool(d_, "list_apps", json::object());
    if (!got) return std::unexpected(got.error());
    return json{{"apps", got->text}, {"structured", got->structured}};
  }

  // The second argument is ignored. Only the pid is required here; map_action decides which
  // actions also need the window.
  std::expected<json, std::string> act(std::string_view kind, std::string_view, const json& input) override {
    std::int64_t pid;
    std::optional<std::int64_t> window_id;
    {
      std::lock_guard lock(state_mutex());
      if (!state().pid) return std::unexpected(std::string("no active window \u2014 computer.get_app_state first"));
      pid = *state().pid;
      window_id = state().window_id;
    }
    auto mapped = map_action(kind, pid, window_id, input);
    if (!mapped) return std::unexpected(mapped.error());
    // Only actions aimed at an element carry element_index. The token is added when the tool's
    // schema knows it and the capture supplied one; otherwise the index goes alone.
    if (auto index = int_at(mapped->args, "element_index")) {
      std::lock_guard lock(state_mutex());
      auto it = state().tokens.find(*index);
      if (state().token_tools.count(mapped->tool) && it != state().tokens.end())
        mapped->args["element_token"] = it->second;
    }
    auto got = call_tool(d_, mapped->tool, mapped->args);
    if (!got) return std::unexpected(got.error());
    if (got->is_error) return std::unexpected(fmt::format("cua-driver action failed: {}", compact(got->text)));
    return json{{"backend", "cua-driver"}, {"driver_says", got->text}};
  }

 private:
  Driver d_;
};

// Text made only of whitespace gives an empty string. Both positions are inclusive, hence the + 1:
// " a " has a = 1 and b = 1, so one character is kept.
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  auto b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

}  // namespace

// Flattens an MCP tool result. Text items are joined with newlines, images stay base64, and
// malformed items are skipped.
ToolOut extract(const json& result) {
  ToolOut out;
  std::vector<std::string> texts;
  if (result.is_object() && result.contains("content") && result["content"].is_array()) {
    for (const auto& item : result["content"]) {
      if (!item.is_object() || !item.contains("type") || !item["type"].is_string()) continue;
      const auto& type = item["type"].get_ref<const std::string&>();
      if (type == "text" && item.contains("text") && item["text"].is_string())
        texts.push_back(item["text"].get<std::string>());
      else if (type == "image" && item.contains("data") && item["data"].is_string())
        out.images.push_back(item["data"].get<std::string>());
    }
  }
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n" : "") + texts[i];
  out.text = joined;
  // Null when absent, so users of structured test is_object before looking inside.
  out.structured = result.is_object() && result.contains("structuredContent") ? result["structuredContent"] : json();
  out.is_error = result.is_object() && result.contains("isError") && result["isError"].is_boolean() &&
                 result["isError"].get<bool>();
  return out;
}

// The command line prints a flat document instead of an MCP result. The whole of it becomes
// structured, so capture finds elements and screenshot_file_path at the same place for both
// routes.
ToolOut from_cli(const json& doc) {
  ToolOut out;
  if (doc.is_object() && doc.contains("screenshot_png_b64") && doc["screenshot_png_b64"].is_string())
    out.images.push_back(doc["screenshot_png_b64"].get<std::string>());
  out.text = doc.is_object() && doc.contains("tree_markdown") ? doc["tree_markdown"] : json();
  out.structured = doc;
  return out;
}

// Collects six bits per character and emits a byte once eight are there. For "TQ==", T is 19 and Q
// is 16: acc = 19 * 64 + 16 = 1232 with 12 bits, and 1232 >> 4 = 77, the letter M. The 4 bits left
// over are dropped.
std::expected<std::string, std::string> b64_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : input) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    // Decoding ends at the first padding sign; missing padding is accepted too.
    if (c == '=') break;
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return std::unexpected(fmt::format("bad base64 byte {}", static_cast<int>(c)));
    // Old high bits fall off the unsigned value, which does no harm as at most 12 bits are ever
    // pending.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::set<std::string> token_tools_of(const json& result) {
  std::set<std::string> names;
  if (!result.is_object() || !result.contains("tools") || !result["tools"].is_array()) return names;
  for (const auto& t : result["tools"]) {
    if (!t.is_object() || !t.contains("inputSchema")) continue;
    std::string name = t.contains("name") && t["name"].is_string() ? t["name"].get<std::string>() : std::string();
    // A plain text search over the whole schema, so the word counts wherever it appears, nested or
    // not.
    if (compact(t["inputSchema"]).find("element_token") != std::string::npos) names.insert(std::move(name));
  }
  return names;
}

// Skips whatever is printed before the first bracket or brace. The rest must be one whole JSON
// document: text after it makes the parse fail, and cli_fallback then tries again.
std::optional<json> cli_json(std::string_view output) {
  auto start = output.find_first_of("[{");
  if (start == std::string_view::npos) return std::nullopt;
  json doc = json::parse(output.substr(start), nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// Narrows the list in order: sort, filter by app, prefer a window not marked off-screen, then
// demand pid and window_id of the one chosen, without trying another.
std::expected<Window, std::string> choose_window(const json& windows, std::string_view app) {
  std::vector<json> list;
  if (windows.is_array())
    for (const auto& w : windows) list.push_back(w);
  if (list.empty()) return std::unexpected(std::string("cua-driver list_windows returned no windows"));
  auto z = [](const json& w) { return int_at(w, "z_index").value_or(INT64_MAX); };
  // Lowest z_index first; windows without one go last and ties keep the driver's order. For 5,
  // none, 2 the order becomes 2, 5, none.
  std::stable_sort(list.begin(), list.end(), [&](const json& a, const json& b) { return z(a) < z(b); });
  if (!app.empty()) {
    const std::string want = vek::util::ascii_lower(app);
    // A case-blind substring match for ASCII letters: "note" finds "Notes".
    std::erase_if(list, [&](const json& w) {
      return !(w.is_object() && w.contains("app_name") && w["app_name"].is_string() &&
               vek::util::ascii_lower(w["app_name"].get<std::string>()).find(want) != std::string::npos);
    });
    if (list.empty())
      return std::unexpected(fmt::format(
          "no on-screen window matched app {}; call computer.list_apps (macOS reports localized names)",
          util::quoted(app)));
  }
  // Stands if every window left is marked off-screen. A window without the mark counts as
  // on-screen.
  const json* chosen = &list.front();
  for (const auto& w : list)
    if (!(w.is_object() && w.contains("off_screen") && w["off_screen"].is_boolean() && w["off_screen"].get<bool>())) {
      chosen = &w;
      break;
    }
  Window out;
  auto pid = int_at(*chosen, "pid");
  if (!pid) return std::unexpected(std::string("window missing pid"));
  auto id = int_at(*chosen, "window_id");
  if (!id) return std::unexpected(std::string("window missing window_id"));
  out.pid = *pid;
  out.window_id = *id;
  auto text = [&](const char* k) {
    return chosen->contains(k) && (*chosen)[k].is_string() ? (*chosen)[k].get<std::string>() : std::string();
  };
  out.app_name = text("app_name");
  out.title = text("title");
  // An empty bundle id is treated as none, so that identity goes on to its other sources.
  if (std::string b = text("bundle_id"); !b.empty()) out.bundle_id = std::move(b);
  return out;
}

// Tries the bundle id, then the X11 window class, then the app name. The result is what pin hands
// back for the policy check.
std::optional<std::string> identity(const Window& w) {
  if (w.bundle_id) return w.bundle_id;
  // The range tests protect the unsigned casts below: 0xffffffff is the largest pid that fits in
  // 32 bits, and a negative id would turn into a huge one.
  if (auto display = vek::util::env::get("DISPLAY"); display && !display->empty() && w.window_id > 0 && w.pid > 0 &&
                                                     w.pid <= 0xffffffffll)
    if (auto cls = x11::window_class_of(static_cast<std::uint64_t>(w.window_id), static_cast<std::uint32_t>(w.pid)))
      return cls;
  if (!w.app_name.empty()) return w.app_name;
  return std::nullopt;
}

// Translates an action and its input into a driver tool and arguments. It touches no shared state;
// act passes in the remembered window and adds the token afterwards.
std::expected<Mapped, std::string> map_action(std::string_view kind, std::int64_t pid,
                                              std::optional<std::int64_t> window_id, const json& args) {
  auto req = [&](const char* key) -> std::expected<std::int64_t, std::string> {
    if (auto v = int_at(args, key)) return *v;
    return std::unexpected(fmt::format("missing {}", key));
  };
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
    return std::nullopt;
  };
  if (kind == "click" || kind == "perform_secondary_action") {
    json a = {{"pid", pid}, {"button", kind == "click" ? "left" : "right"}};
    // An element wins over coordinates when both are given, and it needs the window as well as the
    // index.
    if (auto element = int_at(args, "element")) {
      if (!window_id) return std::unexpected(std::string("no window_id for element click"));
      a["element_index"] = *element;
      a["window_id"] = *window_id;
    } else {
      auto x = int_at(args, "x");
      auto y = int_at(args, "y");
      if (!x || !y) return std::unexpected(std::string("click requires element or x/y"));
      a["x"] = *x;
      a["y"] = *y;
    }
    return Mapped{"click", a};
  }
  if (kind == "drag") {
    json a = {{"pid", pid}};
    // All four are required; the error names the first one missing.
    for (const char* k : {"from_x", "from_y", "to_x", "to_y"}) {
      auto v = req(k);
      if (!v) return std::unexpected(v.error());
      a[k] = *v;
    }
    return Mapped{"drag", a};
  }
  if (kind == "scroll") {
    json a = {{"pid", pid}};
    a["direction"] = text_of("direction").value_or("down");
    std::int64_t amount = 3;
    // Zero is raised to 1 and 80 is cut to 50, while a negative or missing amount keeps the
    // default of 3.
    if (auto v = int_at(args, "amount"); v && *v >= 0) amount = std::clamp<std::int64_t>(*v, 1, 50);
    a["amount"] = amount;
    return Mapped{"scroll", a};
  }
  if (kind == "type_text") {
    auto t = text_of("text");
    if (!t) return std::unexpected(std::string("missing text"));
    return Mapped{"type_text", {{"pid", pid}, {"text", *t}}};
  }
  if (kind == "set_value") {
    auto element = int_at(args, "element");
    if (!element) return std::unexpected(std::string("set_value on cua-driver requires `element` (SOM index)"));
    if (!window_id) return std::unexpected(std::string("no window_id"));
    auto t = text_of("text");
    if (!t) return std::unexpected(std::string("missing text"));
    return Mapped{"set_value", {{"pid", pid}, {"window_id", *window_id}, {"element_index", *element}, {"value", *t}}};
  }
  if (kind == "press_key") {
    auto key = text_of("key");
    if (!key) return std::unexpected(std::string("missing key"));
    std::vector<std::string> keys;
    size_t start = 0;
    // Splits at each plus sign: "Ctrl+C" has plus = 4, giving "ctrl", then start = 5 and no
    // further sign, giving "c". Two keys make a hotkey; a lone "Return" goes out as press_key with
    // "return".
    while (true) {
      size_t plus = key->find('+', start);
      keys.push_back(vek::util::ascii_lower(
          trim(std::string_view(*key).substr(start, plus == std::string::npos ? std::string::npos : plus - start))));
      if (plus == std::string::npos) break;
      start = plus + 1;
    }
    if (keys.size() == 1) return Mapped{"press_key", {{"pid", pid}, {"key", keys[0]}}};
    return Mapped{"hotkey", {{"pid", pid}, {"keys", keys}}};
  }
  // A known action that this driver lacks, kept apart from the unknown ones so the message can
  // name the back end that has it.
  if (kind == "select_text")
    return std::unexpected(std::string("select_text needs backend = \"osascript\" (cua-driver has no select tool)"));
  return std::unexpected(fmt::format("unknown computer action: {}", kind));
}

// Starts no process; the driver is launched by the first tool call.
std::unique_ptr<ComputerBackend> make_backend(std::string command, bool telemetry) {
  return std::make_unique<CuaBackend>(std::move(command), telemetry);
}

void reset_state() {
  std::lock_guard lock(state_mutex());
  // Replacing the State also destroys the client, which ends the driver, and makes a new session
  // name. The lock keeps this from happening in the middle of a call.
  state() = State{};
}

std::string session_name() {
  std::lock_guard lock(state_mutex());
  // The copy is made before the lock is released.
  return state().session;
}

}  // namespace vek::computer::cua
