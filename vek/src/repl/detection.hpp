#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/events.hpp"
#include "repl/catalog.hpp"

// Finds out which catalog models answer: one background task probes the
// candidates one after another and reports progress as engine events.
namespace vek::repl::detection {

// The catalog's provider-to-key-variable map; a provider without an entry
// needs no key (a local one).
using KeyVars = std::function<std::optional<std::vector<std::string>>(std::string_view provider)>;
void set_key_vars(KeyVars lookup);

// "{}_BASE_URL" from the provider name: lower-cased, "." removed, blanks as
// "_", upper-cased ("Open Router" → OPEN_ROUTER_BASE_URL).
std::string base_url_variable(std::string_view provider);

// The endpoint a candidate is probed at. The provider's own variable first;
// the generic BASE_URL only for the provider it was set for (the one the
// REPL runs), so no other provider's key is ever sent to it.
std::optional<std::string> base_url_for(std::string_view provider, std::string_view running_provider);

// Tests one candidate (true: it answers) given the provider the REPL runs;
// the catalog installs its tester, which also records the result. Unset:
// the built-in probe of this file.
using Tester = std::function<bool(const catalog::ModelEntry& candidate, std::string_view running_provider)>;
void set_tester(Tester tester);

// Starts the task and returns at once.
void start(engine::EventSender sender, std::string running_provider);

}  // namespace vek::repl::detection
