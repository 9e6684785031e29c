#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/entry.hpp"

// The models this machine can run: what the local servers serve now, what
// LM Studio keeps on disk, and the crucible's final-lane slots. Nothing here
// reports an error: a source that is absent, slow or broken yields nothing.
namespace vek::catalog::discovery {

// A local server whose models join the catalog under `group`.
struct LocalEndpoint {
  std::string base_url;  // without a path
  std::string group;
};

struct ServedModel {
  std::string id;
  bool vision = false;
  friend bool operator==(const ServedModel&, const ServedModel&) = default;
};

// LM Studio's server (127.0.0.1:1234, "LM Studio"), then the local engine
// at its configured base URL ("MLX").
std::vector<LocalEndpoint> endpoints();

// Whether `text` holds a C0 or C1 control character or DEL.
bool has_control(std::string_view text);
// `text` fit for a terminal: every control character and invalid byte
// shown as U+FFFD, and the invisible format characters that make text read
// other than it is (a right-to-left override) by their code ("<U+202E>").
std::string printable(std::string_view text);

// What the server at `base_url` lists at /v1/models now (in its order);
// empty when it does not answer within a few seconds or answers otherwise.
// A list is read up to 1 MiB and 512 models; ids with control characters,
// invalid UTF-8 or over 256 bytes are left out.
std::vector<ServedModel> served_models(std::string_view base_url);
std::vector<std::string> served_ids(std::string_view base_url);

// The id without a trailing "-r<digits>-base" revision tail.
std::string clean_served_id(std::string_view id);

// The live entry of one served model of an endpoint group.
ModelEntry live_entry(const ServedModel& served, std::string_view group);

// Live entries of every endpoint, in endpoint order then served order.
std::vector<ModelEntry> live_entries();

// Running-engine rule. Whether the local engine accepts connections at its
// configured host and port (a short connect, nothing sent).
bool var_nix_up();
// Whether a model of this picker group is to run on the local engine.
bool chose_var_nix(std::string_view group);
// The provider factory that runs a model of this picker group.
std::string factory(std::string_view group);

// LM Studio's command-line tool: ~/.lmstudio/bin/lms.
std::filesystem::path lms_path();
// One entry per LLM of `lms ls --json` (run with a time limit), in listing
// order; empty when the tool is missing, fails or prints something else.
std::vector<ModelEntry> lmstudio_models(const std::filesystem::path& lms = lms_path(),
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));
// The entries of `lms ls --json` output (the parsing step alone).
std::vector<ModelEntry> lmstudio_entries(std::string_view json_text);

// The crucible's final lane: $VEK_CRUCIBLE_ROOT (else ~/.vek/crucible)
// followed by 3_final.
std::filesystem::path crucible_final_lane();
// One entry per slot folder of `final_lane` whose `active` entry exists (a
// dangling link does not), in listing order.
std::vector<ModelEntry> crucible_slots(const std::filesystem::path& final_lane = crucible_final_lane());

}  // namespace vek::catalog::discovery
