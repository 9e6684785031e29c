/*
 * Decides at run time whether each source of draft tokens is still worth using. Static registrars
 * fill the policy registry before main; record() then adds each verification's counts under the
 * governor's mutex and judges the source's running total against its policy, and should_draft()
 * reads the resulting flag. The flag goes one way: only rearm() clears it, by dropping the whole
 * table.
 */
#include "server/generate/draft_governor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fmt/format.h>

namespace vnxp {

DraftPolicyRegistry& DraftPolicyRegistry::instance() {
  // Built on first use, so a registrar in another source file can run first whatever the order of
  // static initialisation.
  static DraftPolicyRegistry r;
  return r;
}

// A second policy with the same name replaces the first.
void DraftPolicyRegistry::reg(DraftPolicy policy) {
  std::string name = policy.name;
  policies_[name] = std::move(policy);
}

bool DraftPolicyRegistry::has(const std::string& name) const { return policies_.contains(name); }

DraftPolicy DraftPolicyRegistry::get(const std::string& name) const {
  const auto it = policies_.find(name);
  return it == policies_.end() ? default_policy(name) : it->second;
}

DraftPolicy DraftPolicyRegistry::default_policy(const std::string& name) {
  return {name, 0.5, 32, "untuned source: conservative grammar-tier default"};
}

std::vector<std::string> DraftPolicyRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, p] : policies_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

DraftPolicyRegistrar::DraftPolicyRegistrar(DraftPolicy policy) {
  DraftPolicyRegistry::instance().reg(std::move(policy));
}

namespace {

// Head drafts are nearly free to make, so even a low hit rate pays.
const DraftPolicyRegistrar kMtp({"mtp", 0.1, 24,
                                 "a draft head's tokens are cheap: off only below 10% acceptance after 24 proposals, "
                                 "the bar other engines use for such heads"});
const DraftPolicyRegistrar kNgram({"ngram", 0.5, 32,
                                   "free draft, costly misses (verify sweep + replay): grammar-tier 50%/32 bar"});
// At 32 proposals, 16 accepted is 50% and stays on; 15 is about 47% and turns the source off.
const DraftPolicyRegistrar kGrammar({"grammar", 0.5, 32,
                                     "forced bytes should almost always hold: off below 50% acceptance after 32 "
                                     "proposals, the bar other engines use for grammar drafts"});

}  // namespace

bool draft_governor_enabled_by(const char* value) {
  // The null test must come first, since strcmp needs a string. The match is exact, so "OFF"
  // leaves the governor on.
  return value == nullptr || (std::strcmp(value, "0") != 0 && std::strcmp(value, "off") != 0);
}

DraftGovernor& DraftGovernor::instance() {
  // The environment is read once, at the first call; later changes go through set_enabled.
  static DraftGovernor g(draft_governor_enabled_by(std::getenv("VNXM_DRAFT_GOVERNOR")));
  return g;
}

DraftGovernor::DraftGovernor(bool enabled) : enabled_(enabled) {}

bool DraftGovernor::should_draft(const std::string& source) const {
  std::lock_guard lock(mutex_);
  if (!enabled_) return true;
  const auto it = sources_.find(source);
  return it == sources_.end() || !it->second.disabled;
}

void DraftGovernor::record(const std::string& source, int32_t proposed, int32_t accepted) {
  std::lock_guard lock(mutex_);
  DraftSourceStats& s = sources_[source];
  s.proposed += proposed;
  s.accepted += accepted;
  // The counts are already added here, so they keep growing for a disabled source or a governor
  // that is off. Once it is turned on, the next call judges the whole total.
  if (!enabled_ || s.disabled) return;
  const DraftPolicy policy = DraftPolicyRegistry::instance().get(source);
  if (s.proposed < policy.min_proposals) return;
  const double rate = s.proposed > 0 ? static_cast<double>(s.accepted) / static_cast<double>(s.proposed) : 1.0;
  if (rate >= policy.floor) return;
  s.disabled = true;
  std::fprintf(stderr,
               "[varnix] draft-governor: source '%s' self-disabled \u2014 %ld/%ld = %.0f%% acceptance < %.0f%% floor "
               "after %ld proposals (re-arms on model/mode change)\n",
               source.c_str(), static_cast<long>(s.accepted), static_cast<long>(s.proposed), rate * 100,
               policy.floor * 100, static_cast<long>(s.proposed));
}

void DraftGovernor::rearm(const std::string& reason) {
  std::lock_guard lock(mutex_);
  if (sources_.empty()) return;
  std::fprintf(stderr, "[varnix] draft-governor: re-armed (%s) \u2014 all draft sources re-enabled\n", reason.c_str());
  // Drops the counts with the flags, so a source must reach its minimum number of proposals again
  // before it can be judged.
  sources_.clear();
}

DraftSourceStats DraftGovernor::stats(const std::string& source) const {
  std::lock_guard lock(mutex_);
  const auto it = sources_.find(source);
  return it == sources_.end() ? DraftSourceStats{} : it->second;
}

double DraftGovernor::rate(const std::string& source) const {
  // stats() takes the lock and returns a copy. Locking here as well would deadlock, because
  // std::mutex is not recursive.
  const DraftSourceStats s = stats(source);
  return s.proposed > 0 ? static_cast<double>(s.accepted) / static_cast<double>(s.proposed) : 1.0;
}

bool DraftGovernor::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

void DraftGovernor::set_enabled(bool on) {
  std::lock_guard lock(mutex_);
  // Leaves the sources' flags alone: turning the governor off lets disabled sources draft, and
  // turning it on blocks them again.
  enabled_ = on;
}

std::string DraftGovernor::json() const {
  std::lock_guard lock(mutex_);
  const std::map<std::string, DraftSourceStats> sorted(sources_.begin(), sources_.end());
  std::string out = fmt::format("{{\"enabled\":{},\"sources\":{{", enabled_);
  bool first = true;
  for (const auto& [name, s] : sorted) {
    if (!first) out += ',';
    first = false;
    // Source names are the program's own fixed words.
    out += fmt::format("\"{}\":{{\"proposed\":{},\"accepted\":{},\"disabled\":{}}}", name, s.proposed, s.accepted,
                       s.disabled);
  }
  // Appended as plain text, not through fmt, so these are two real braces.
  out += "}}";
  return out;
}

}  // namespace vnxp
