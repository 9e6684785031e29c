#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "error/error.hpp"
#include "provider/provider.hpp"

// The auto-route provider's delegate: built from the Anthropic-style
// variables of the environment cache ~/.vek/vek.env, which the outside
// ranking tool `lanefind` (a Python program in ~/.claude/skills/lanefind)
// writes when it has chosen a provider. Every outside program runs through
// the process runner with a time limit, in its own process group, with no
// input; the environment changes only through the locked facade.
namespace vek::provider::auto_route {

namespace env_cache {

// $HOME/.vek/vek.env; ./.vek/vek.env without HOME.
std::filesystem::path env_path();
// env_path() when it is a regular file that is not empty.
std::optional<std::filesystem::path> existing_env_path();

// The delegate named by ANTHROPIC_MODEL, ANTHROPIC_BASE_URL and the key
// (ANTHROPIC_AUTH_TOKEN when set, else ANTHROPIC_API_KEY): an Ollama client
// when the base URL names port 11434 or "ollama" or the key is "ollama"
// (after checking that the model is installed), else an Anthropic client.
Result<ProviderPtr> build_delegate_from_env();

// Success when Ollama at `base_url` lists `model`, or the local engine
// serves it; else "auto-route: Ollama model missing: <model>".
Result<void> validate_ollama_model(std::string_view base_url, std::string_view model);

// Loads the cache into the process environment (see
// env_parser::source_env_file: variables an earlier load set and the file no
// longer holds are removed).
Result<void> load(const std::filesystem::path& path);

}  // namespace env_cache

namespace lanefind {

// `python3 -m lanefind auto-route vek [--next]` in the tool's folder, at most
// 45 seconds: the chosen provider id (from the line "✓ Switched vek to <id>")
// and the tool's whole standard output.
Result<std::pair<std::string, std::string>> run_auto_route_with_output(bool next);

// Tells the tool to pass over this provider next time. The id reaches the
// tool as an argument, never as part of program text. Failures are ignored.
void mark_provider_limited(std::string_view provider_id);

// A refusal for rate or credit reasons, judged by the status the provider
// answered with (429 Too Many Requests, 402 Payment Required).
bool is_rate_limit(const Error& error);

// The id of the provider the tool chose in its output, if any line says so.
std::optional<std::string> chosen_provider(std::string_view output);

}  // namespace lanefind

namespace env_cache {

struct Routed {
  std::string provider_id;
  ProviderPtr delegate;
  std::string log;  // the tool's output and rejections, when captured
};

// Runs the tool, loads the cache and builds the delegate; a provider whose
// Ollama model is missing is marked limited and the tool asked for the next
// one, at most five runs in all.
Result<Routed> route_and_build_checked(bool next, bool capture);

// fresh: a tool run with "--next". Otherwise the cache as it stands, with no
// tool run ("auto-route: no cached Vek env found ..." without one).
Result<std::pair<std::string, ProviderPtr>> route_and_build(bool fresh);

}  // namespace env_cache

}  // namespace vek::provider::auto_route
