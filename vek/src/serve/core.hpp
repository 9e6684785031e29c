#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/loaded_config.hpp"
#include "error/error.hpp"

namespace vek::engine {
class Engine;
}

// The app-server's shared state and its request envelope: one request in,
// one response out, with the progress of running turns pushed as event
// records to every subscriber of the event stream.
namespace vek::serve {

struct RpcError {
  int64_t code = 0;
  std::string message;
};

// A method's outcome: a result value or an error, held as JSON text so the
// heavy JSON header stays out of this one.
using MethodHandler = std::function<std::optional<RpcError>(const nlohmann::json& params, nlohmann::json& result)>;

struct MethodDescriptor {
  const char* name;
  MethodHandler handler;
};

// Registers a method before `main`; define one at namespace scope per method.
struct MethodRegistrar {
  explicit MethodRegistrar(MethodDescriptor descriptor);
};

// The registered method names, ascending by bytes.
std::vector<std::string> method_names();

// The deepest nesting of arrays and objects a request may have. Deeper
// documents are refused before they are parsed, so no copy, dump or
// destruction of caller JSON ever recurses without a bound.
inline constexpr size_t kMaxNesting = 64;

// Nothing when `text` nests arrays and objects at most kMaxNesting deep
// (strings are skipped, so brackets inside them do not count); else the
// refusal text, which names the limit.
std::optional<std::string> nesting_fault(std::string_view text);

// "duplicate field `<name>`" when some object of the JSON `text` (at any
// depth) names a member twice; nothing otherwise or when `text` does not
// parse. Such a request is unreadable: readers differ on which copy wins.
std::optional<std::string> duplicate_member(std::string_view text);

// The literal text of the request object's top-level `id` when it is an
// integer too large for 64 bits (the parser would turn it into a float);
// nothing otherwise. `text` must already have parsed as an object.
std::optional<std::string> raw_big_id(std::string_view text);

// One request's compact JSON response text: `id` echoed, then `result` or
// `error`. `envelope` is the parsed request object (it holds a string
// `method`); `raw_id`, when given, is echoed as the id's literal text.
std::string dispatch(const nlohmann::json& envelope, const std::optional<std::string>& raw_id = std::nullopt);

// The standard-input/output transport's answer to one line; nothing for a
// blank line.
std::optional<std::string> answer_line(std::string_view line);

// The `prompt`/`request_id`/`text` rule: a string member of an object
// params, else error -32602 "missing string param: <key>".
std::optional<RpcError> string_param(const nlohmann::json& params, const char* key, std::string& out);

// A bounded fan-out of event texts: every subscriber sees the records sent
// after it subscribed; one that falls more than `capacity` behind skips the
// oldest. Senders never wait.
class Broadcast {
 public:
  explicit Broadcast(size_t capacity) : capacity_(capacity) {}
  void send(std::string text);
  // The sequence number the next record will get.
  uint64_t subscribe();
  // Waits up to `timeout` for a record at or after `*next`; advances it.
  std::optional<std::string> next(uint64_t& next, std::chrono::milliseconds timeout);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
  uint64_t first_ = 0;  // sequence number of items_.front()
  size_t capacity_;
};

// The most texts session.queue holds at once.
inline constexpr size_t kQueueLimit = 64;

// The most agent turns that run at once, session.prompt and /v1 together;
// past it a request is refused as busy instead of starting a thread.
inline constexpr int kMaxTurns = 16;

// Holds one of the kMaxTurns turn places for as long as it lives.
class TurnSlot {
 public:
  TurnSlot();
  TurnSlot(const TurnSlot&) = delete;
  TurnSlot& operator=(const TurnSlot&) = delete;
  ~TurnSlot();
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// The text of the busy refusal.
std::string busy_text();

// How served turns are judged. Clients of the server are not the user: by
// default a served turn refuses every question, runs under the stricter of
// the user's mode and accept-edits, ignores the user's allow rules (deny
// rules still hold) and neither reads nor writes the user's memory.
struct ServePolicy {
  // The user's own permission mode and allow rules apply (`--user-permissions`).
  bool user_permissions = false;
  // Notes are injected and turns captured as in the user's own runs (`--memory`).
  bool memory = false;
};

// Puts the policy on a turn's fresh engine.
void apply_policy(const ServePolicy& policy, engine::Engine& engine);

struct Core {
  config::LoadedConfig config;
  ServePolicy policy;
  Broadcast events{256};
  std::mutex inflight_m;
  std::map<std::string, std::shared_ptr<std::stop_source>> inflight;
  std::mutex queue_m;
  std::vector<std::string> queue;
};

// Set once before either transport starts; later calls keep the first.
void init(config::LoadedConfig config, ServePolicy policy = {});
Core& core();

// Sends one event record {"data","request_id","type"}.
void emit(const std::string& request_id, const std::string& type, const nlohmann::json& data);

// One message of a conversation handed to a turn.
struct TurnMessage {
  std::string role;
  std::string text;
};

// What a running turn reports, called from the turn's forwarding thread.
struct TurnSink {
  std::function<void(std::string_view)> delta;
  std::function<void(uint64_t input, uint64_t output)> usage;
  std::function<void(std::string_view)> error;
};

// Runs one agent turn with a fresh engine and conversation: the messages
// are replayed (system and developer texts are put before the next user
// text), the served policy applies (see ServePolicy; permission questions
// are always refused), and `stop` ends the turn like an interrupt. Blocks
// until the turn ends.
Result<void> run_turn(const std::vector<TurnMessage>& messages, std::optional<uint32_t> max_tokens,
                      const TurnSink& sink, std::stop_token stop);

}  // namespace vek::serve
