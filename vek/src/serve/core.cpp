/*
 * Turns one line of JSON into one line of answer, and runs model turns for served requests.
 * answer_line checks the nesting, parses, rejects malformed envelopes and hands the rest to
 * dispatch, which looks the method up among those that MethodRegistrar objects added. run_turn
 * builds a new engine and session for each call and passes engine events to the caller's sink.
 * Configuration, policy and the event broadcast live in one shared Core, so init must run before
 * core, emit or run_turn is used.
 */
#include "serve/core.hpp"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "bootstrap/bootstrap.hpp"
#include "provider/resolution.hpp"
#include "engine/engine.hpp"
#include "engine/events.hpp"
#include "permissions/mode.hpp"
#include "session/session.hpp"
#include "util/json_depth.hpp"

namespace vek::serve {
namespace {

using json = nlohmann::json;

// A static inside the function is built on first use, so registrars that run during static
// initialization find the list ready whatever order the source files start in.
std::vector<MethodDescriptor>& registry() {
  static std::vector<MethodDescriptor> methods;
  return methods;
}

// Never destroyed: turns still running when the program ends keep using it.
Core*& core_cell() {
  static Core* cell = nullptr;
  return cell;
}

// Invalid UTF-8 is replaced in the output; the default handling would throw and leave the caller
// without an answer.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Envelope members come out in their fixed order: id, then result or error.
std::string envelope_text(const json& id, const json* result, const RpcError* error,
                          const std::optional<std::string>& raw_id = std::nullopt) {
  // raw_id is inserted as it was written, because an id too large for an integer would come back
  // changed after a trip through the parser.
  std::string out = "{\"id\":" + (raw_id ? *raw_id : dump(id));
  if (result) out += ",\"result\":" + dump(*result);
  if (error) out += ",\"error\":{\"code\":" + std::to_string(error->code) + ",\"message\":" + dump(error->message) + "}";
  return out + "}";
}

std::atomic<int> running_turns{0};

size_t skip_space(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// The end of the string that opens at `i` (one past its closing quote).
size_t skip_string(std::string_view t, size_t i) {
  // A backslash skips the character after it, so an escaped quote does not end the string.
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return t.size();
}

// The end of the value that starts at `i`; nesting is bounded by the
// caller's earlier check, and this walk keeps a counter, not a stack.
size_t skip_value(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skip_string(t, i);
  if (t[i] == '[' || t[i] == '{') {
    size_t depth = 0;
    for (; i < t.size(); ++i) {
      char c = t[i];
      if (c == '"') {
        // Brackets inside strings must not count. The minus one cancels the loop's own increment.
        i = skip_string(t, i) - 1;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (--depth == 0) return i + 1;
      }
    }
    return i;
  }
  // A number or a literal ends at the next comma, closing bracket or space.
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' &&
         t[i] != '\n' && t[i] != '\r')
    ++i;
  return i;
}

}  // namespace

std::optional<std::string> nesting_fault(std::string_view text) {
  return util::json_nesting_fault(text, kMaxNesting);
}

std::optional<std::string> duplicate_member(std::string_view text) {
  // One set of member names per open object; arrays hold none.
  std::vector<std::optional<std::set<std::string>>> open;
  std::optional<std::string> found;
  // The parsed value keeps only one member per name, so duplicates have to be caught while the
  // parser reads the keys. Returning true keeps each element.
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open.emplace_back(std::set<std::string>{}); break;
      case json::parse_event_t::array_start: open.emplace_back(std::nullopt); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        // insert reports false for a name already present in the innermost open object. Only the
        // first duplicate is remembered, and equal names in different objects do not clash.
        if (!found && !open.empty() && open.back() && parsed.is_string() &&
            !open.back()->insert(parsed.get<std::string>()).second)
          found = "duplicate field `" + parsed.get<std::string>() + "`";
        break;
      default: break;
    }
    return true;
  };
  try {
    json whole = json::parse(text, watch);
    (void)whole;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return found;
}

// Walks the top-level members of the text to find an id that the parser cannot hold as an integer.
// Anything else, including a small id or a string, gives nullopt, and the parsed id is used.
std::optional<std::string> raw_big_id(std::string_view t) {
  size_t i = skip_space(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  std::optional<std::string> found;
  for (i = skip_space(t, i + 1); i < t.size() && t[i] == '"';) {
    size_t key_end = skip_string(t, i);
    std::string key;
    try {
      // The key is decoded before it is compared, so one written with escapes is still recognised
      // as id.
      key = json::parse(t.substr(i, key_end - i)).get<std::string>();
    } catch (const json::exception&) {
      return std::nullopt;
    }
    i = skip_space(t, key_end);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    i = skip_space(t, i + 1);
    size_t end = skip_value(t, i);
    if (key == "id") {
      // A later member of the same name wins, as it does for the parser.
      std::string_view v = t.substr(i, end - i);
      bool integral = !v.empty() && v.find_first_not_of("-0123456789") == std::string_view::npos;
      bool fits = false;
      if (integral) {
        try {
          auto parsed = json::parse(v);
          // Integers beyond 64 bits are parsed as floating point. 18446744073709551615 still fits;
          // one more does not, and its digits are kept as text.
          fits = parsed.is_number_integer();
        } catch (const json::exception&) {
          integral = false;
        }
      }
      found = integral && !fits ? std::optional<std::string>(std::string(v)) : std::nullopt;
    }
    i = skip_space(t, end);
    if (i < t.size() && t[i] == ',') i = skip_space(t, i + 1);
    else break;
  }
  return found;
}

// fetch_add returns the count before this turn, so with kMaxTurns running the next one sees
// kMaxTurns and is refused. Adding first and then testing means two threads cannot both take the
// last place.
TurnSlot::TurnSlot() : ok_(running_turns.fetch_add(1) < kMaxTurns) {
  if (!ok_) running_turns.fetch_sub(1);
}

// A refused slot has already given its place back in the constructor, so only a granted one does
// so here.
TurnSlot::~TurnSlot() {
  if (ok_) running_turns.fetch_sub(1);
}

std::string busy_text() {
  return "server busy: at most " + std::to_string(kMaxTurns) + " turns run at once; try again later";
}

MethodRegistrar::MethodRegistrar(MethodDescriptor descriptor) { registry().push_back(std::move(descriptor)); }

std::vector<std::string> method_names() {
  std::vector<std::string> names;
  for (const auto& m : registry()) names.emplace_back(m.name);
  std::sort(names.begin(), names.end());
  return names;
}

// Leaves out untouched on failure. Params that are not an object, a missing key and a value of
// another type all give the same error.
std::optional<RpcError> string_param(const json& params, const char* key, std::string& out) {
  if (params.is_object()) {
    auto it = params.find(key);
    if (it != params.end() && it->is_string()) {
      out = it->get<std::string>();
      return std::nullopt;
    }
  }
  return RpcError{-32602, std::string("missing string param: ") + key};
}

std::string dispatch(const json& envelope, const std::optional<std::string>& raw_id) {
  // An absent id is answered as null, and absent params reach the handler as null.
  json id = envelope.contains("id") ? envelope["id"] : json();
  json params = envelope.contains("params") ? envelope["params"] : json();
  const std::string method = envelope.value("method", std::string());
  for (const auto& m : registry()) {
    if (method != m.name) continue;
    json result;
    // A handler reports failure by returning an error, and whatever it put in result is then
    // dropped.
    if (auto err = m.handler(params, result)) return envelope_text(id, nullptr, &*err, raw_id);
    return envelope_text(id, &result, nullptr, raw_id);
  }
  RpcError err{-32601, "method not found: " + method};
  return envelope_text(id, nullptr, &err, raw_id);
}

std::optional<std::string> answer_line(std::string_view line) {
  // A blank line gets no answer at all, not even an error.
  if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return std::nullopt;
  json envelope;
  std::string fault;
  // Depth is checked on the raw text before json::parse builds a value from it.
  if (auto deep = nesting_fault(line)) {
    RpcError err{-32700, "parse error: " + *deep};
    return envelope_text(json(), nullptr, &err);
  }
  try {
    envelope = json::parse(line);
    if (auto twice = duplicate_member(line)) fault = *twice;
    else if (!envelope.is_object()) fault = "expected a request object";
    else if (!envelope.contains("method")) fault = "missing field `method`";
    else if (!envelope["method"].is_string()) fault = "invalid type for `method`, expected a string";
  } catch (const json::parse_error& e) {
    fault = e.what();
  }
  // Envelope faults are answered with a null id, even if the line contained one.
  if (!fault.empty()) {
    RpcError err{-32700, "parse error: " + fault};
    return envelope_text(json(), nullptr, &err);
  }
  return dispatch(envelope, raw_big_id(line));
}

void Broadcast::send(std::string text) {
  std::lock_guard l(m_);
  items_.push_back(std::move(text));
  // When full, the oldest record goes and first_ moves up, so a record keeps its number for good.
  // With room for 3, five sends leave records 2, 3 and 4 and first_ at 2.
  while (items_.size() > capacity_) {
    items_.pop_front();
    ++first_;
  }
  cv_.notify_all();
}

uint64_t Broadcast::subscribe() {
  std::lock_guard l(m_);
  // This is the number the next record will get, so a new subscriber sees nothing sent earlier.
  return first_ + items_.size();
}

std::optional<std::string> Broadcast::next(uint64_t& next, std::chrono::milliseconds timeout) {
  std::unique_lock l(m_);
  auto ready = [&] { return next < first_ + items_.size(); };
  // On a timeout the reader's position is unchanged, and it can simply call again.
  if (!cv_.wait_for(l, timeout, ready)) return std::nullopt;
  if (next < first_) next = first_;  // fell behind: the oldest held record is next
  // The index is taken from the old position, and the caller's position then moves on by one.
  return items_[next++ - first_];
}

void init(config::LoadedConfig config, ServePolicy policy) {
  auto& cell = core_cell();
  // Only the first call takes effect; later ones leave the running configuration alone.
  if (cell) return;
  cell = new Core();
  cell->config = std::move(config);
  cell->policy = policy;
}

Core& core() { return *core_cell(); }

void emit(const std::string& request_id, const std::string& type, const json& data) {
  json record = {{"data", data}, {"request_id", request_id}, {"type", type}};
  core().events.send(dump(record));
}

void apply_policy(const ServePolicy& policy, engine::Engine& engine) {
  // Without the user's permissions the allow rules are dropped and the mode may be no looser than
  // AcceptEdits. A mode that is already stricter stays.
  if (!policy.user_permissions) {
    auto& rules = engine.rules();
    rules.allow.clear();
    rules.mode = permissions::stricter(rules.mode, permissions::PermissionMode::AcceptEdits);
  }
  if (!policy.memory) engine.set_memory(nullptr);
}

Result<void> run_turn(const std::vector<TurnMessage>& messages, std::optional<uint32_t> max_tokens,
                      const TurnSink& sink, std::stop_token stop) {
  const auto& loaded = core().config;
  auto provider = ::vek::provider::resolver::resolve_provider(loaded.config.provider.default_,
                                                           loaded.config.provider.model, false);
  if (!provider) return Unexpected(provider.error());
  auto boot = bootstrap::bootstrap(loaded, std::move(*provider), cli::Cli{});
  // The policy has to be applied before the turn starts, while the engine still has the rules and
  // memory from the configuration.
  apply_policy(core().policy, *boot.engine);

  // System and developer texts wait for the next user text and go before it.
  std::string pending;
  for (const auto& m : messages) {
    if (m.role == "system" || m.role == "developer") {
      pending += m.text + "\n";
    } else if (m.role == "assistant") {
      boot.session.push_assistant(m.text, {});
    } else {
      // A system text "A" followed by a user text "B" is pushed as "A", an empty line, then "B".
      // Clearing pending keeps "A" from being repeated before the next user text.
      boot.session.push_user(pending.empty() ? m.text : pending + "\n" + m.text);
      pending.clear();
    }
  }

  auto [tx, rx] = engine::make_event_channel();
  boot.engine->set_ui_sender(tx);
  // Events are read on a second thread because run_turn_capped occupies this one until the turn
  // ends. Holding sink by reference is valid since the thread is joined before the function
  // returns.
  std::thread forwarder([&sink, rx = std::move(rx)]() mutable {
    while (auto event = rx.recv()) {
      if (auto* d = event->as<engine::EngineEvent::TextDelta>()) {
        if (sink.delta) sink.delta(d->text);
      } else if (auto* e = event->as<engine::EngineEvent::Error>()) {
        if (sink.error) sink.error(e->message);
      } else if (auto* u = event->as<engine::EngineEvent::Usage>()) {
        if (sink.usage) sink.usage(u->input_tokens, u->output_tokens);
      } else if (auto* p = std::get_if<engine::EngineEvent::PermissionRequest>(&event->value)) {
        // Served turns never wait for a person: whatever would be asked is refused.
        p->reply.send(permissions::PromptChoice::No);
      }
    }
  });
  auto outcome = boot.engine->run_turn_capped(max_tokens, boot.session, stop);
  // Closing the channel ends the recv loop, so it must come before the join, which would otherwise
  // keep waiting. After the join the sink gets no more calls.
  tx.close();
  forwarder.join();
  return outcome;
}

}  // namespace vek::serve
