#include "config/merge.hpp"
#include "util/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "config/codecs.hpp"

namespace vek::config {
namespace {

Result<std::string> read_text(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(Error::io_errno(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Unexpected(Error::io_errno(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!util::utf8::valid(text)) return Unexpected(Error::io_text("stream did not contain valid UTF-8", EILSEQ));
  return text;
}

bool is_toml_path(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.substr(dot + 1) == "toml";
}

template <class T>
void put(T& target, std::optional<T>& value) {
  if (value) target = std::move(*value);
}

}  // namespace

int permission_strictness(std::string_view mode) {
  if (mode == "ask") return 3;
  if (mode == "accept-edits" || mode == "acceptEdits") return 2;
  if (mode == "auto") return 1;
  if (mode == "bypass" || mode == "bypass-permissions") return 0;
  return -1;
}

Result<PartialAppConfig> read_overlay_file(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return Unexpected(text.error());
  auto source = is_toml_path(path) ? record::Source::Toml : record::Source::Yaml;
  auto partial = record::read_text(partial_app_config_codec(), *text, source);
  if (!partial) {
    return Unexpected(Error::config(
        fmt::format("failed to parse config '{}': {}", path.string(), partial.error().text())));
  }
  return std::move(*partial);
}

std::vector<std::string> restrict_project_overlay(PartialAppConfig& partial, const AppConfig& current,
                                                  const std::filesystem::path& path) {
  std::vector<std::string> notes;
  auto refuse = [&](std::string_view key, std::string_view why) {
    notes.push_back(fmt::format("ignoring {} from project config '{}': {}", key, path.string(), why));
  };
  constexpr std::string_view kTighten = "a project's configuration may only tighten security settings";
  if (partial.security) {
    auto& s = *partial.security;
    if (s.permission_mode && *s.permission_mode != current.security.permission_mode) {
      // A text that names no mode leaves the engine on its own default,
      // accept-edits, so that is what a project must not go below.
      int now = permission_strictness(current.security.permission_mode);
      if (now < 0) now = permission_strictness("accept-edits");
      int asked = permission_strictness(*s.permission_mode);
      if (asked < now) {
        refuse("security.permission_mode", kTighten);
        s.permission_mode.reset();
      }
    }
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
  if (partial.mlx && partial.mlx->host && *partial.mlx->host != current.mlx.host) {
    refuse("mlx.host", "a project's configuration may not choose the local engine's host");
    partial.mlx->host.reset();
  }
  return notes;
}

Result<void> merge_from_file(AppConfig& config, const std::filesystem::path& path, OverlayTrust trust) {
  auto partial = read_overlay_file(path);
  if (!partial) return Unexpected(partial.error());
  if (trust == OverlayTrust::Project) {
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
  if (p.paths) put(t.paths.root, p.paths->root);
  if (p.backends) apply_backends(t.backends, std::move(*p.backends));
}

}  // namespace merge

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
  if (p.checkpoint) put(config.checkpoint.enabled, p.checkpoint->enabled);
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
  put(config.user_context, p.user_context);
  if (p.toggles) {
    for (auto& [key, state] : *p.toggles) config.toggles[key] = std::move(state);
  }
}

}  // namespace vek::config
