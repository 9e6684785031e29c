/*
 * Keeps one process-wide table of optimisation switches, keyed by name, and fills it with the
 * engine's own entries. The two constant registrar objects at the end run their constructors
 * during static initialisation, and each passes its specs to the shared registry. Readers then
 * look up one spec or ask for the sorted list of names. A later registration under the same name
 * takes the place of the earlier one.
 */
#include "server/generate/toggles.h"

#include <algorithm>
#include <stdexcept>

namespace vnxp {

ToggleRegistry::ToggleRegistry() { specs_.max_load_factor(1.0f); }

ToggleRegistry& ToggleRegistry::instance() {
  // Built at the first call, so a registrar in another source file can use it during static
  // initialisation, whatever order the files are initialised in.
  static ToggleRegistry registry;
  return registry;
}

// The index operator creates an empty entry for a new name and the assignment fills it; for a
// known name the same assignment overwrites the old fields.
void ToggleRegistry::reg(const ToggleSpec& spec) { specs_[spec.name] = spec; }

bool ToggleRegistry::has(const std::string& name) const { return specs_.count(name) != 0; }

// The reference points into the map. Adding other names leaves it valid, but registering this name
// again changes what it shows.
const ToggleSpec& ToggleRegistry::get(const std::string& name) const {
  auto it = specs_.find(name);
  if (it == specs_.end()) throw std::out_of_range("ToggleRegistry: no toggle '" + name + "'");
  return it->second;
}

std::vector<std::string> ToggleRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(specs_.size());
  for (const auto& [name, spec] : specs_) out.push_back(name);
  // The hash map iterates in no defined order, so the sort is what makes the list repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

ToggleRegistrar::ToggleRegistrar(std::initializer_list<ToggleSpec> specs) {
  for (const ToggleSpec& s : specs) ToggleRegistry::instance().reg(s);
}

namespace {

// Optimisations that move data or time but never change a value.
const ToggleRegistrar kLosslessToggles{
    {"draft_self_disable", 0, 0,
     "12.09 gate drafts by live acceptance; lossless verifier (12.08) makes on/off token-identical"},
    {"cross_request_prefix_reuse", 0, 0,
     "11.02b reuse the resident KV prefix; a cold run and a warm run give byte-identical output"},
    {"tiered_kv_storage", 0, 0, "11.xx tier demote/promote is relocation only; read-back byte-identical"},
    {"moe_expert_streaming", 0, 0, "12.01 expert prefetch and streaming change timing only; values unchanged"},
    {"grammar_forced_drafts", 0, 0,
     "12.07 grammar-forced drafts route through verify_greedy; on==off byte-identical (test-grammar-draft)"},
    {"moe_async_io_pipeline", 0, 0,
     "12.04 generation-tagged worker pool overlaps expert reads with compute; bytes unchanged"},
    {"moe_router_prefetch", 0, 0,
     "12.04 router look-ahead read-ahead hint (71.6% recall); a hint only, output untouched"},
    {"gdn_blocked_staging", 0, 0,
     "15.02 threadgroup-staged q/k/v tiles in the gated-delta kernel; reads relocated, arithmetic unchanged"},
};

// Optimisations whose output differs within a measured bound.
const ToggleRegistrar kBoundedToggles{
    {"kv_storage_quant", 1, 0.01,
     "11.06 lossy storage codec — read-back differs within measured bound; a documented tradeoff"},
    {"idot_i4i8", 1, 0.003,
     "12.05 4-bit by 8-bit integer dot product differs by about 0.3% RMS; an exact path remains available"},
};

}  // namespace

}  // namespace vnxp
