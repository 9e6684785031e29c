#include "serve/core.hpp"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/bootstrap.hpp"
#include "app/provider_resolution.hpp"
#include "engine/engine.hpp"
#include "engine/events.hpp"
#include "session/session.hpp"

namespace vek::serve {
namespace {

using json = nlohmann::json;

std::vector<MethodDescriptor>& registry() {
  static std::vector<MethodDescriptor> methods;
  return methods;
}

// Never destroyed: turns still running when the program ends keep using it.
Core*& core_cell() {
  static Core* cell = nullptr;
  return cell;
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Envelope members come out in their fixed order: id, then result or error.
std::string envelope_text(const json& id, const json* result, const RpcError* error) {
  std::string out = "{\"id\":" + dump(id);
  if (result) out += ",\"result\":" + dump(*result);
  if (error) out += ",\"error\":{\"code\":" + std::to_string(error->code) + ",\"message\":" + dump(error->message) + "}";
  return out + "}";
}

}  // namespace

MethodRegistrar::MethodRegistrar(MethodDescriptor descriptor) { registry().push_back(std::move(descriptor)); }

std::vector<std::string> method_names() {
  std::vector<std::string> names;
  for (const auto& m : registry()) names.emplace_back(m.name);
  std::sort(names.begin(), names.end());
  return names;
}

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

std::string dispatch(const json& envelope) {
  json id = envelope.contains("id") ? envelope["id"] : json();
  json params = envelope.contains("params") ? envelope["params"] : json();
  const std::string method = envelope.value("method", std::string());
  for (const auto& m : registry()) {
    if (method != m.name) continue;
    json result;
    if (auto err = m.handler(params, result)) return envelope_text(id, nullptr, &*err);
    return envelope_text(id, &result, nullptr);
  }
  RpcError err{-32601, "method not found: " + method};
  return envelope_text(id, nullptr, &err);
}

std::optional<std::string> answer_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return std::nullopt;
  json envelope;
  std::string fault;
  try {
    envelope = json::parse(line);
    if (!envelope.is_object()) fault = "expected a request object";
    else if (!envelope.contains("method")) fault = "missing field `method`";
    else if (!envelope["method"].is_string()) fault = "invalid type for `method`, expected a string";
  } catch (const json::parse_error& e) {
    fault = e.what();
  }
  if (!fault.empty()) {
    RpcError err{-32700, "parse error: " + fault};
    return envelope_text(json(), nullptr, &err);
  }
  return dispatch(envelope);
}

void Broadcast::send(std::string text) {
  std::lock_guard l(m_);
  items_.push_back(std::move(text));
  while (items_.size() > capacity_) {
    items_.pop_front();
    ++first_;
  }
  cv_.notify_all();
}

uint64_t Broadcast::subscribe() {
  std::lock_guard l(m_);
  return first_ + items_.size();
}

std::optional<std::string> Broadcast::next(uint64_t& next, std::chrono::milliseconds timeout) {
  std::unique_lock l(m_);
  auto ready = [&] { return next < first_ + items_.size(); };
  if (!cv_.wait_for(l, timeout, ready)) return std::nullopt;
  if (next < first_) next = first_;  // fell behind: the oldest held record is next
  return items_[next++ - first_];
}

void init(config::LoadedConfig config) {
  auto& cell = core_cell();
  if (cell) return;
  cell = new Core();
  cell->config = std::move(config);
}

Core& core() { return *core_cell(); }

void emit(const std::string& request_id, const std::string& type, const json& data) {
  json record = {{"data", data}, {"request_id", request_id}, {"type", type}};
  core().events.send(dump(record));
}

Result<void> run_turn(const std::vector<TurnMessage>& messages, std::optional<uint32_t> max_tokens,
                      const TurnSink& sink, std::stop_token stop) {
  const auto& loaded = core().config;
  auto provider = app::provider_resolver::resolve_provider(loaded.config.provider.default_,
                                                           loaded.config.provider.model, false);
  if (!provider) return Unexpected(provider.error());
  auto boot = app::bootstrap::bootstrap(loaded, std::move(*provider), cli::Cli{});

  // System and developer texts wait for the next user text and go before it.
  std::string pending;
  for (const auto& m : messages) {
    if (m.role == "system" || m.role == "developer") {
      pending += m.text + "\n";
    } else if (m.role == "assistant") {
      boot.session.push_assistant(m.text, {});
    } else {
      boot.session.push_user(pending.empty() ? m.text : pending + "\n" + m.text);
      pending.clear();
    }
  }

  auto [tx, rx] = engine::make_event_channel();
  boot.engine->set_ui_sender(tx);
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
  tx.close();
  forwarder.join();
  return outcome;
}

}  // namespace vek::serve
