// The methods of the app-server's envelope.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "util/build_info.hpp"
#include "catalog/catalog.hpp"
#include "serve/core.hpp"
#include "serve/files.hpp"
#include "tool/registry.hpp"

namespace vek::serve {
namespace {

using json = nlohmann::json;

// The error code of a request refused because the server is at its limit.
constexpr int64_t kBusyCode = -32003;

// Joins the process id and the clock's nanoseconds: process 4211 at 1700000000000000000 ns gives
// "req-4211-1700000000000000000". A clock set before 1970 counts as 0, so no minus sign gets into
// the id.
std::string generated_request_id() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count();
  return "req-" + std::to_string(::getpid()) + "-" + std::to_string(ns < 0 ? 0 : ns);
}

std::optional<RpcError> initialize(const json&, json& out) {
  // The first eight characters of the commit; substr returns a shorter string whole, so a short or
  // empty commit does not throw.
  out = {{"build", std::string(build::commit()).substr(0, 8)},
         {"protocol", "vek-native-1"},
         {"server", "vek serve"},
         {"version", build::kVersion}};
  return std::nullopt;
}

std::optional<RpcError> ping(const json&, json& out) {
  out = "pong";
  return std::nullopt;
}

std::optional<RpcError> methods_list(const json&, json& out) {
  out = {{"methods", method_names()}};
  return std::nullopt;
}

// The turn's task: texts waiting in the queue go first, oldest first, then
// the prompt. Its entry leaves the in-flight map before the last event.
// `slot`: the turn's place among the running turns, held until it ends.
void turn_task(std::string request_id, std::string prompt, std::shared_ptr<std::stop_source> stop,
               std::unique_ptr<TurnSlot> /*slot*/) {
  std::vector<TurnMessage> messages;
  {
    auto& c = core();
    std::lock_guard l(c.queue_m);
    // The texts are moved out and the queue cleared under one lock, so a queued text goes to
    // exactly one turn, and a text added later waits for the next.
    for (auto& text : c.queue) messages.push_back({"user", std::move(text)});
    c.queue.clear();
  }
  messages.push_back({"user", std::move(prompt)});
  TurnSink sink{
      [&](std::string_view text) { emit(request_id, "delta", {{"text", text}}); },
      [&](uint64_t in, uint64_t out) { emit(request_id, "usage", {{"tokens_in", in}, {"tokens_out", out}}); },
      [&](std::string_view message) { emit(request_id, "error", {{"message", message}}); },
  };
  // The token comes from the same stop source that the in-flight map holds, which is how
  // session_interrupt reaches this turn from another thread.
  auto outcome = run_turn(messages, std::nullopt, sink, stop->get_token());
  bool ours;
  {
    auto& c = core();
    std::lock_guard l(c.inflight_m);
    auto it = c.inflight.find(request_id);
    // The id alone is not enough: after an interrupt has erased the entry, a new prompt may reuse
    // the same id. Comparing the stop source keeps this task from erasing the newer turn's entry
    // or ending its event stream.
    ours = it != c.inflight.end() && it->second == stop;
    if (ours) c.inflight.erase(it);
  }
  // An interrupted turn has already said so; nothing follows from it.
  if (!ours) return;
  if (outcome) emit(request_id, "done", json::object());
  else emit(request_id, "error", {{"message", outcome.error().display()}});
}

// Starts a turn on its own thread and answers at once. The steps run in order: read the
// parameters, take a slot, store the in-flight entry, start the thread; a failure at any step
// returns an error and leaves no entry behind.
std::optional<RpcError> session_prompt(const json& params, json& out) {
  std::string prompt;
  if (auto err = string_param(params, "prompt", prompt)) return err;
  std::string request_id;
  // The key is tested before it is read because operator[] on a const json requires it to exist. A
  // request_id that is not a string is treated as absent and gets a generated one.
  if (params.is_object() && params.contains("request_id") && params["request_id"].is_string())
    request_id = params["request_id"].get<std::string>();
  else
    request_id = generated_request_id();
  auto stop = std::make_shared<std::stop_source>();
  // The slot is taken before the entry is stored, so a refusal for load has nothing to undo. If
  // the id turns out to be a duplicate, the unique_ptr destroys the slot on return.
  auto slot = std::make_unique<TurnSlot>();
  if (!slot->ok()) return RpcError{kBusyCode, busy_text()};
  {
    // The entry is stored before the task starts, so the task always finds it.
    auto& c = core();
    // One lock covers both the duplicate check and the insert; otherwise two requests with the
    // same id could both pass the check.
    std::lock_guard l(c.inflight_m);
    if (c.inflight.contains(request_id))
      return RpcError{-32602, "request_id already in flight: " + request_id};
    c.inflight.emplace(request_id, stop);
  }
  // The std::thread constructor throws system_error when no thread can be started. The entry is
  // then taken out again, since no task exists to remove it and the id would stay in flight.
  try {
    std::thread(turn_task, request_id, std::move(prompt), stop, std::move(slot)).detach();
  } catch (const std::system_error&) {
    auto& c = core();
    std::lock_guard l(c.inflight_m);
    c.inflight.erase(request_id);
    return RpcError{kBusyCode, busy_text()};
  }
  // This reports only the start. The turn's text, token usage and end come as events under
  // request_id.
  out = {{"request_id", request_id}, {"status", "started"}};
  return std::nullopt;
}

std::optional<RpcError> session_interrupt(const json& params, json& out) {
  std::string request_id;
  if (auto err = string_param(params, "request_id", request_id)) return err;
  auto& c = core();
  std::lock_guard l(c.inflight_m);
  auto it = c.inflight.find(request_id);
  // An id that is unknown or whose turn has already ended is an ordinary answer with interrupted
  // false, not an error.
  if (it == c.inflight.end()) {
    out = {{"interrupted", false}, {"reason", "no in-flight turn for request_id"}};
    return std::nullopt;
  }
  // The stop is only a request, and the turn's thread may run on for a while. Erasing the entry is
  // what makes turn_task leave out its own closing event.
  it->second->request_stop();
  c.inflight.erase(it);
  // Sent with the lock still held, so a new prompt with the same id cannot be registered before
  // this event has gone out.
  emit(request_id, "interrupted", {{"code", -32001}});
  out = {{"interrupted", true}};
  return std::nullopt;
}

// The two locks are taken one after the other, never together, so the turn count and the queue may
// come from slightly different moments.
std::optional<RpcError> session_state(const json&, json& out) {
  auto& c = core();
  size_t active;
  std::vector<std::string> queued;
  {
    std::lock_guard l(c.inflight_m);
    active = c.inflight.size();
  }
  {
    std::lock_guard l(c.queue_m);
    queued = c.queue;
  }
  out = {{"active_turns", active},
         {"model", c.config.config.provider.model},
         {"provider", c.config.config.provider.default_},
         {"queued", queued}};
  return std::nullopt;
}

std::optional<RpcError> session_queue(const json& params, json& out) {
  std::string text;
  if (auto err = string_param(params, "text", text)) return err;
  auto& c = core();
  std::lock_guard l(c.queue_m);
  // The size is tested under the same lock as the push, so parallel requests cannot take the queue
  // past kQueueLimit here.
  if (c.queue.size() >= kQueueLimit)
    return RpcError{-32602, "queue full: at most " + std::to_string(kQueueLimit) + " texts wait"};
  c.queue.push_back(std::move(text));
  // Here "queued" is a count that includes the new text: with two already waiting, the answer is
  // 3. In session.state the same key holds the texts themselves.
  out = {{"queued", c.queue.size()}};
  return std::nullopt;
}

std::optional<RpcError> tools_list(const json&, json& out) {
  json tools = json::array();
  // The registry must outlive the loop over its tools.
  const auto registry = tool::Registry::build();
  for (const auto& t : registry.tools())
    tools.push_back({{"description", t->description()}, {"name", t->name()}});
  out = {{"tools", tools}};
  return std::nullopt;
}

std::optional<RpcError> models_list(const json&, json& out) {
  // The process-wide catalog, in its order, synthetic entries included.
  json models = json::array();
  // entry_json gives text, which is parsed again so that each entry is nested as JSON and not as a
  // quoted string.
  for (const auto& e : catalog::catalog()) models.push_back(json::parse(catalog::entry_json(e)));
  out = {{"models", models}};
  return std::nullopt;
}

std::optional<RpcError> files_list(const json& params, json& out) {
  std::string dir;
  if (auto err = string_param(params, "dir", dir)) return err;
  // The folder is passed on together with the configured working directory; a failure there
  // becomes the request's error, with its message.
  auto entries = files::list(core().config.workdir, dir);
  if (!entries) return RpcError{-32602, entries.error().message()};
  // Folder names end with "/" in this method's answer.
  std::vector<std::string> names;
  // A folder "src" is answered as "src/", while a file "a.txt" keeps its name.
  for (const auto& e : *entries) names.push_back(e.is_dir ? e.name + "/" : e.name);
  out = {{"dir", dir}, {"entries", names}};
  return std::nullopt;
}

std::optional<RpcError> files_read(const json& params, json& out) {
  std::string path;
  if (auto err = string_param(params, "path", path)) return err;
  auto text = files::read(core().config.workdir, path);
  if (!text) return RpcError{-32602, text.error().message()};
  out = {{"content", *text}, {"path", path}};
  return std::nullopt;
}

// These constants are constructed during static initialization and tie each method name to its
// handler. The handlers have internal linkage, so a new one needs its own line here to be
// reachable from outside.
const MethodRegistrar r1({"initialize", initialize});
const MethodRegistrar r2({"ping", ping});
const MethodRegistrar r3({"methods.list", methods_list});
const MethodRegistrar r4({"session.prompt", session_prompt});
const MethodRegistrar r5({"session.interrupt", session_interrupt});
const MethodRegistrar r6({"session.state", session_state});
const MethodRegistrar r7({"session.queue", session_queue});
const MethodRegistrar r8({"tools.list", tools_list});
const MethodRegistrar r9({"models.list", models_list});
const MethodRegistrar r10({"files.list", files_list});
const MethodRegistrar r11({"files.read", files_read});

}  // namespace
}  // namespace vek::serve
