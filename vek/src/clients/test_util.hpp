#pragma once

// Helpers shared by the clients' tests.

#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/model_facts.hpp"
#include "provider/event.hpp"
#include "provider/reasoning.hpp"
#include "provider/request_controls.hpp"
#include "provider/sampling.hpp"
#include "util/env.hpp"

namespace vek::provider {
// Readable events in test failures.
inline void PrintTo(const Event& e, std::ostream* os) {
  if (auto* t = e.as<Event::TextDelta>()) *os << "text(" << t->text << ")";
  if (auto* t = e.as<Event::ThinkingDelta>()) *os << "thinking(" << t->text << ")";
  if (auto* t = e.as<Event::ToolCall>()) *os << "tool(" << t->id << "," << t->name << "," << t->input.dump() << ")";
  if (auto* u = e.as<Event::Usage>()) {
    *os << "usage(" << u->input_tokens << "," << u->output_tokens << "," << u->cache_read_tokens << ","
        << u->cache_creation_tokens << "," << u->reasoning_tokens << ")";
  }
  if (auto* d = e.as<Event::Done>()) *os << "done(" << d->stop_reason << ")";
}
}  // namespace vek::provider

namespace vek::clients::testing {

// Every item of a stream until it closes.
inline std::vector<provider::StreamItem> drain(provider::EventReceiver& rx) {
  std::vector<provider::StreamItem> out;
  while (auto item = rx.recv()) out.push_back(std::move(*item));
  return out;
}

// The events of a stream that must not fail.
inline std::vector<provider::Event> events_of(std::vector<provider::StreamItem> items) {
  std::vector<provider::Event> out;
  for (auto& i : items) {
    EXPECT_TRUE(i.has_value()) << (i ? "" : i.error().display());
    if (i) out.push_back(std::move(*i));
  }
  return out;
}

// Tool calls read from text get ids unique to the process; a test names
// them "text_call_<k>", numbered from 0 in the order they came.
inline std::vector<provider::Event> numbered_text_calls(std::vector<provider::Event> events) {
  size_t k = 0;
  for (auto& e : events) {
    if (auto* c = e.as<provider::Event::ToolCall>(); c && c->id.starts_with("text_call_")) {
      e = provider::Event::tool_call("text_call_" + std::to_string(k++), c->name, c->input);
    }
  }
  return events;
}

// The display text of the one error that must end the stream.
inline std::string final_error(const std::vector<provider::StreamItem>& items) {
  if (items.empty() || items.back().has_value()) return "<no error>";
  return items.back().error().display();
}

// Sets the process-wide request settings for a test and restores the
// defaults afterwards; also installs a small model catalog.
class Settings {
 public:
  Settings() { reset(); }
  ~Settings() {
    reset();
    set_model_facts_lookup(nullptr);
    for (auto& [n, v] : env_) {
      if (v) {
        util::env::set(n, *v);
      } else {
        util::env::unset(n);
      }
    }
  }
  void env(const std::string& name, std::optional<std::string> value) {
    if (!env_.count(name)) env_[name] = util::env::get(name);
    if (value) {
      util::env::set(name, *value);
    } else {
      util::env::unset(name);
    }
  }
  static void catalog(std::map<std::string, ModelFacts> entries) {
    table() = std::move(entries);
    set_model_facts_lookup([](std::string_view id) -> std::optional<ModelFacts> {
      auto it = table().find(std::string(id));
      if (it == table().end()) return std::nullopt;
      return it->second;
    });
  }

 private:
  static std::map<std::string, ModelFacts>& table() {
    static std::map<std::string, ModelFacts> t;
    return t;
  }
  static void reset() {
    sampling::flags::set(sampling::SamplingConfig::defaults());
    reasoning::flags::set_effort("medium");
    provider::output_format::set(provider::OutputFormat::text());
    provider::tool_choice::set(provider::ToolChoice::auto_choice());
  }
  std::map<std::string, std::optional<std::string>> env_;
};

}  // namespace vek::clients::testing
