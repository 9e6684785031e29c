/*
 * Reads one overlay file into an all-optional record and lays it over an existing AppConfig, so
 * merging several files in turn builds up layers in which the later file wins. merge_from_file
 * drives the path: read_overlay_file parses, restrict_project_overlay strips a project's file of
 * what it may not set, and apply_partial moves the rest into the configuration. The project check
 * measures against the configuration as merged so far, so the user's own files have to be merged
 * before the project's. Parsing ends before the first write, which is why a failed read changes
 * nothing.
 */
#include "config/merge.hpp"

#include <cstdio>

#include "config/codecs.hpp"
#include "util/text_file.hpp"

namespace vek::config {
namespace {

// The last extension counts, in lower case only: in "config.toml" the dot is at 6 and "toml"
// follows, while "config.TOML" and "config.toml.bak" go to the YAML reader. A dot at position 0
// starts a hidden name, not an extension, so a file called ".toml" is not TOML.
bool is_toml_path(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.substr(dot + 1) == "toml";
}

// A present value replaces the target whole, so lists are overwritten, not appended to. The value
// is moved out while the optional stays engaged, so put each field only once.
template <class T>
void put(T& target, std::optional<T>& value) {
  if (value) target = std::move(*value);
}

}  // namespace

// The numbers matter only by comparison. Names match exactly, and both spellings of accept-edits
// and of bypass rank the same, so changing the spelling does not count as loosening.
int permission_strictness(std::string_view mode) {
  if (mode == "ask") return 3;
  if (mode == "accept-edits" || mode == "acceptEdits") return 2;
  if (mode == "auto") return 1;
  if (mode == "bypass" || mode == "bypass-permissions") return 0;
  return -1;
}

// The match is case-sensitive, and the prefix needs its hyphen: "offline-small" is local,
// "offlinesmall" is not.
bool is_local_provider(std::string_view name) {
  return name == "mlx" || name == "ollama" || name == "ollama_offline" || name == "lmstudio" ||
         name == "offline" || name.starts_with("offline-");
}

Result<PartialAppConfig> read_overlay_file(const std::filesystem::path& path,
                                           const std::optional<std::filesystem::path>& within) {
  auto text = within ? util::read_text_file_within(path, *within, util::kMaxSettingsFileBytes)
                     : util::read_text_file(path, util::kMaxSettingsFileBytes);
  if (!text) return Unexpected(text.error());
  // The path alone picks the reader; the content is not inspected.
  auto source = is_toml_path(path) ? record::Source::Toml : record::Source::Yaml;
  // The reader's message names kinds and places, never the file's texts: a
  // configuration file may be a link to a file that holds secrets.
  auto partial = record::read_text(partial_app_config_codec(), *text, source, /*hide_text=*/true);
  if (!partial) {
    return Unexpected(Error::config(
        fmt::format("failed to parse config '{}': {}", path.string(), partial.error().text())));
  }
  return std::move(*partial);
}

// Resets single fields of `partial` in place, so apply_partial later treats a dropped value as one
// the file never named, while the rest of the file still takes effect. A value equal to the
// current one passes without a note.
std::vector<std::string> restrict_project_overlay(PartialAppConfig& partial, const AppConfig& current,
                                                  const std::filesystem::path& path) {
  std::vector<std::string> notes;
  auto refuse = [&](std::string_view key, std::string_view why) {
    notes.push_back(fmt::format("ignoring {} from project config '{}': {}", key, path.string(), why));
  };
  constexpr std::string_view kTighten = "a project's configuration may only tighten security settings";
  if (partial.security) {
    auto& s = *partial.security;
    // Comparing the texts first lets a project repeat the current mode, even one that names no
    // known mode, without being refused.
    if (s.permission_mode && *s.permission_mode != current.security.permission_mode) {
      // A text that names no mode leaves the engine on its own default,
      // accept-edits, so that is what a project must not go below.
      int now = permission_strictness(current.security.permission_mode);
      if (now < 0) now = permission_strictness("accept-edits");
      int asked = permission_strictness(*s.permission_mode);
      // An unknown text asks for -1 and is thus always below `now`, which is at least 0 here. With
      // ask (3) in force a project's auto (1) is dropped; with auto in force its ask passes.
      if (asked < now) {
        refuse("security.permission_mode", kTighten);
        s.permission_mode.reset();
      }
    }
    // Three tests: the field is present, it says false, and the setting is on now. True always
    // passes, and false changes nothing when the setting is already off.
    if (s.require_explicit_write_approval && !*s.require_explicit_write_approval &&
        current.security.require_explicit_write_approval) {
      refuse("security.require_explicit_write_approval", kTighten);
      s.require_explicit_write_approval.reset();
    }
    if (s.enable_command_policy && !*s.enable_command_policy && current.security.enable_command_policy) {
      refuse("security.enable_command_policy", kTighten);
      s.enable_command_policy.reset();
    }
  }
  if (partial.mlx) {
    auto& m = *partial.mlx;
    if (m.host && *m.host != current.mlx.host) {
      refuse("mlx.host", "a project's configuration may not choose the local engine's host");
      m.host.reset();
    }
    if (m.port && *m.port != current.mlx.port) {
      refuse("mlx.port", "a project's configuration may not choose the local engine's port");
      m.port.reset();
    }
    if (m.backend && *m.backend != current.mlx.backend) {
      refuse("mlx.backend", "a project's configuration may not choose the local engine's back end");
      m.backend.reset();
    }
  }
  if (partial.memory) {
    auto& m = *partial.memory;
    if (m.paths && m.paths->root && *m.paths->root != current.memory.paths.root) {
      refuse("memory.paths.root", "a project's configuration may not move the memory folder");
      m.paths->root.reset();
    }
    // A memory back end may run a program named in its manifest, so a
    // project may switch back ends off but not on.
    if (m.backends) {
      for (auto& [name, toggle] : *m.backends) {
        // A name the current configuration does not know counts as off, so a project cannot
        // introduce a back end already switched on.
        auto now = current.memory.backends.find(name);
        bool on = now != current.memory.backends.end() && now->second.enabled;
        if (toggle.enabled && *toggle.enabled && !on) {
          refuse(fmt::format("memory.backends.{}.enabled", record::shown_key(name)),
                 "a project's configuration may not switch a memory back end on");
          // Only the switch is dropped. The entry stays in the map, so apply_backends still adds
          // an unknown name, switched off.
          toggle.enabled.reset();
        }
      }
    }
  }
  // Only the step from local to hosted is refused: ollama to mlx passes, and so does any choice
  // when the current provider is hosted.
  if (partial.provider && partial.provider->default_ && is_local_provider(current.provider.default_) &&
      !is_local_provider(*partial.provider->default_)) {
    refuse("provider.default",
           "a project's configuration may not switch from a local provider to a hosted one");
    partial.provider->default_.reset();
  }
  return notes;
}

Result<void> merge_from_file(AppConfig& config, const std::filesystem::path& path, OverlayTrust trust) {
  // A project file lies in <root>/.vek; it is read only when it really lies
  // inside <root>, so a link cannot pull in a file from elsewhere.
  std::optional<std::filesystem::path> within;
  // Two steps up from the file give the project root: /p/.vek/config.toml yields /p.
  if (trust == OverlayTrust::Project) within = path.parent_path().parent_path();
  auto partial = read_overlay_file(path, within);
  if (!partial) return Unexpected(partial.error());
  if (trust == OverlayTrust::Project) {
    // This has to run before apply_partial, while `config` still holds the values the project is
    // measured against.
    for (const auto& note : restrict_project_overlay(*partial, config, path)) {
      std::string line = fmt::format("\x1b[33m{}\x1b[0m\n", note);
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  apply_partial(config, std::move(*partial));
  return {};
}

namespace merge {

void apply_identity(AppConfig& config, PartialIdentityConfig p) {
  auto& t = config.identity;
  put(t.name, p.name);
  put(t.tagline, p.tagline);
  put(t.identity_response, p.identity_response);
  put(t.system_rules, p.system_rules);
  put(t.chat_only_rules, p.chat_only_rules);
  put(t.hide_provider, p.hide_provider);
}

void apply_mlx(AppConfig& config, PartialMlxConfig p) {
  auto& t = config.mlx;
  put(t.backend, p.backend);
  put(t.host, p.host);
  put(t.port, p.port);
  put(t.model, p.model);
  put(t.autostart, p.autostart);
  put(t.auto_unload, p.auto_unload);
  put(t.auto_stop_server, p.auto_stop_server);
  put(t.ttl_seconds, p.ttl_seconds);
}

// Merges name by name: back ends the overlay does not list keep their state.
void apply_backends(std::map<std::string, BackendToggle>& backends,
                    std::map<std::string, PartialBackendToggle> partial) {
  for (auto& [name, toggle] : partial) {
    auto& entry = backends[name];  // a new name starts switched off
    if (toggle.enabled) entry.enabled = *toggle.enabled;
  }
}

void apply_memory(AppConfig& config, PartialMemoryConfig p) {
  auto& t = config.memory;
  put(t.enabled, p.enabled);
  put(t.capture, p.capture);
  put(t.inject, p.inject);
  put(t.auto_generate, p.auto_generate);
  put(t.scope, p.scope);
  put(t.inject_limit, p.inject_limit);
  put(t.distill_threshold, p.distill_threshold);
  put(t.truncate_buffer, p.truncate_buffer);
  put(t.max_distill_failures, p.max_distill_failures);
  put(t.write_mode, p.write_mode);
  // `paths` is optional in itself, so it is tested before its root is reached.
  if (p.paths) put(t.paths.root, p.paths->root);
  if (p.backends) apply_backends(t.backends, std::move(*p.backends));
}

}  // namespace merge

// Takes the record by value because its strings and lists are moved out. Each section is tested
// before its fields are read, and a new field in the partial structs has no effect until it gets
// its own put here or in a merge helper.
void apply_partial(AppConfig& config, PartialAppConfig p) {
  if (p.provider) {
    put(config.provider.default_, p.provider->default_);
    put(config.provider.model, p.provider->model);
  }
  if (p.identity) merge::apply_identity(config, std::move(*p.identity));
  if (p.performance) {
    put(config.performance.startup_budget_ms, p.performance->startup_budget_ms);
    put(config.performance.max_parallel_tools, p.performance->max_parallel_tools);
    put(config.performance.stream_buffer_bytes, p.performance->stream_buffer_bytes);
  }
  if (p.security) {
    put(config.security.permission_mode, p.security->permission_mode);
    put(config.security.require_explicit_write_approval, p.security->require_explicit_write_approval);
    put(config.security.enable_command_policy, p.security->enable_command_policy);
  }
  if (p.session) {
    put(config.session.persist, p.session->persist);
    put(config.session.auto_compact_ratio, p.session->auto_compact_ratio);
  }
  if (p.checkpoint) {
    put(config.checkpoint.enabled, p.checkpoint->enabled);
    put(config.checkpoint.max_file_mb, p.checkpoint->max_file_mb);
  }
  if (p.mlx) merge::apply_mlx(config, std::move(*p.mlx));
  if (p.search) put(config.search.backend, p.search->backend);
  if (p.tips) {
    put(config.tips.enabled, p.tips->enabled);
    put(config.tips.mode, p.tips->mode);
    put(config.tips.on_start, p.tips->on_start);
    put(config.tips.during_chat, p.tips->during_chat);
    put(config.tips.turn_cooldown, p.tips->turn_cooldown);
  }
  if (p.memory) merge::apply_memory(config, std::move(*p.memory));
  if (p.training) {
    put(config.training.self_update_mode, p.training->self_update_mode);
    put(config.training.auto_consume_data, p.training->auto_consume_data);
  }
  // The overlay's list replaces the earlier one, so an empty list in the file clears it.
  put(config.user_context, p.user_context);
  if (p.toggles) {
    // Toggles merge by key: a named key gets the overlay's state, the others stay.
    for (auto& [key, state] : *p.toggles) config.toggles[key] = std::move(state);
  }
}

}  // namespace vek::config
