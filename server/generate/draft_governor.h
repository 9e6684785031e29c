// The draft governor: a process-wide ledger of proposed and accepted draft
// tokens per draft source ("ngram", "grammar", "mtp", ...) that switches a
// source off for good once its acceptance falls below the source's floor
// after enough proposals. Verification is lossless, so drafting never
// changes an answer; a source whose drafts are mostly rejected only costs
// time. A model reload re-arms every source.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vnxp {

struct DraftSourceStats {
  int64_t proposed = 0;  // since the last re-arm
  int64_t accepted = 0;
  bool disabled = false;
};

// How one draft source is judged.
struct DraftPolicy {
  std::string name;
  double floor = 0.5;         // lowest acceptance rate kept (a rate equal to it passes)
  int32_t min_proposals = 32;  // proposals before the floor applies
  std::string note;            // for people; never read by the program
};

// Policies by source name, filled by static registrars before `main` and
// only read afterwards (no lock).
class DraftPolicyRegistry {
 public:
  static DraftPolicyRegistry& instance();
  void reg(DraftPolicy policy);
  bool has(const std::string& name) const;
  // The registered policy, or the default one for that name.
  DraftPolicy get(const std::string& name) const;
  static DraftPolicy default_policy(const std::string& name);
  // Registered names in ascending byte order.
  std::vector<std::string> names() const;

 private:
  std::unordered_map<std::string, DraftPolicy> policies_;
};

struct DraftPolicyRegistrar {
  explicit DraftPolicyRegistrar(DraftPolicy policy);
};

// Every operation takes one lock, so /metrics readers, the reload path and
// the decode loop see consistent counts.
class DraftGovernor {
 public:
  // The process-wide governor; `VNXM_DRAFT_GOVERNOR` of exactly "0" or
  // "off" at its creation leaves every source enabled whatever its rate.
  static DraftGovernor& instance();
  explicit DraftGovernor(bool enabled = true);

  // Whether the source may draft: false once it disabled itself (and the
  // governor is enabled).
  bool should_draft(const std::string& source) const;
  // Adds one verification's counts (always, even when not enabled) and may
  // disable the source, logging one line.
  void record(const std::string& source, int32_t proposed, int32_t accepted);
  // Forgets every source's counts and flags (logs when there were any).
  void rearm(const std::string& reason);
  DraftSourceStats stats(const std::string& source) const;
  // accepted / proposed; 1.0 without proposals.
  double rate(const std::string& source) const;
  bool enabled() const;
  void set_enabled(bool on);
  // {"enabled":B,"sources":{"NAME":{"proposed":N,"accepted":N,"disabled":B},...}}
  // without whitespace, sources in ascending byte order.
  std::string json() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, DraftSourceStats> sources_;
  bool enabled_ = true;
};

// The governor's enabled flag as the environment value sets it: false for
// exactly "0" or "off", true otherwise (absent included).
bool draft_governor_enabled_by(const char* value);

}  // namespace vnxp
