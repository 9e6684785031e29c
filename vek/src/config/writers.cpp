#include "config/writers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "config/codecs.hpp"
#include "config/merge.hpp"
#include "config/toml_edit.hpp"
#include "util/files.hpp"
#include "util/home.hpp"
#include "util/text_file.hpp"
#include "workspace/project_root.hpp"

namespace vek::config {

Result<std::string> render_toml(const AppConfig& config) {
  auto text = record::emit_toml(app_config_codec().write(config));
  if (!text) return Unexpected(Error::config(fmt::format("failed to render config TOML: {}", text.error())));
  return std::move(*text);
}

Result<std::string> render_partial_toml(const PartialAppConfig& partial) {
  auto text = record::emit_toml(partial_app_config_codec().write(partial));
  if (!text) return Unexpected(Error::config(fmt::format("failed to render config TOML: {}", text.error())));
  return std::move(*text);
}

std::expected<std::string, std::string> render_yaml(const AppConfig& config) {
  return record::emit_yaml(app_config_codec().write(config));
}

bool has_project_config(const LoadedConfig& loaded) {
  return existing_local_config_path(workspace::find_project_root(loaded.workdir)).has_value();
}

Result<OverlayFile> overlay_file(const LoadedConfig& loaded, bool local) {
  OverlayFile f;
  f.local = local;
  if (local) {
    // The project's file sits where the loader looks for it: at the project
    // root above the working folder.
    std::filesystem::path root = workspace::find_project_root(loaded.workdir);
    f.target = root / ".vek" / "config.toml";
    f.existing = existing_local_config_path(root);
    // A project's file is read and written only where it really lies inside
    // the project: a link there must not lead the save to another file.
    f.within = root;
    if (!util::leads_inside(f.target, *f.within)) {
      return Unexpected(Error::config(fmt::format("refusing '{}': it is a link leading out of '{}'",
                                                  f.target.string(), f.within->string())));
    }
  } else {
    auto home = util::home_dir();
    if (!home) return Unexpected(Error::config("cannot determine home directory for global config"));
    f.target = *home / ".vek" / "config.toml";
    f.existing = existing_global_config_path();
  }
  return f;
}

Result<PartialAppConfig> read_overlay(const OverlayFile& file) {
  if (!file.existing) return PartialAppConfig{};
  return read_overlay_file(*file.existing, file.within);
}

namespace {

// The scope's config.toml with only the changed values edited, so the user's
// comments, blank lines and order stay as written; nullopt when the file is
// not there (or is another format), or the edit would not read back as
// exactly `stored` (whose whole rendering is `rendered`).
std::optional<std::string> edited_in_place(const OverlayFile& file, const PartialAppConfig& stored,
                                           const std::string& rendered) {
  if (!file.existing || *file.existing != file.target) return std::nullopt;
  auto old_text = file.within ? util::read_text_file_within(file.target, *file.within, util::kMaxSettingsFileBytes)
                              : util::read_text_file(file.target, util::kMaxSettingsFileBytes);
  if (!old_text) return std::nullopt;
  const auto& codec = partial_app_config_codec();
  auto old_record = record::read_text(codec, *old_text, record::Source::Toml, /*hide_text=*/true);
  if (!old_record) return std::nullopt;
  // Both sides as the codec writes them, so a value spelt otherwise in the
  // file (0.5 as 5e-1) is not taken for a change.
  auto edited = edit_toml(*old_text, codec.write(*old_record), codec.write(stored));
  if (!edited) return std::nullopt;
  auto back = record::read_text(codec, *edited, record::Source::Toml, /*hide_text=*/true);
  if (!back) return std::nullopt;
  auto back_text = render_partial_toml(*back);
  if (!back_text || *back_text != rendered) return std::nullopt;
  return edited;
}

}  // namespace

Result<void> write_overlay(const OverlayFile& file, const PartialAppConfig& stored) {
  std::error_code ec;
  std::filesystem::create_directories(file.target.parent_path(), ec);
  if (ec) {
    return Unexpected(
        Error::io(ec, fmt::format("{}: {}", file.target.parent_path().string(), os_error_text(ec.value()))));
  }
  auto text = render_partial_toml(stored);
  if (!text) return Unexpected(text.error());
  if (auto kept = edited_in_place(file, stored, *text)) return util::atomic::atomic_write(file.target, *kept);
  return util::atomic::atomic_write(file.target, *text);
}

Result<std::filesystem::path> save_defaults(const LoadedConfig& loaded,
                                            const std::optional<std::string>& provider,
                                            const std::optional<std::string>& model,
                                            std::optional<bool> local) {
  bool project = local ? *local : has_project_config(loaded);
  auto file = overlay_file(loaded, project);
  if (!file) return Unexpected(file.error());
  // Start from what the folder's own file holds, so the save keeps the
  // user's settings there and adds nothing from other layers.
  auto stored = read_overlay(*file);
  if (!stored) return Unexpected(stored.error());
  if (provider || model) {
    if (!stored->provider) stored->provider.emplace();
    if (provider) stored->provider->default_ = *provider;
    if (model) stored->provider->model = *model;
  }
  if (auto w = write_overlay(*file, *stored); !w) return Unexpected(w.error());
  return file->target;
}

std::uint64_t cache_ttl_secs() {
  constexpr std::uint64_t kDefault = 300;
  auto home = util::home_dir();
  if (!home) return kDefault;
  auto text = util::read_text_file(*home / ".vek" / "cache.toml", util::kMaxSettingsFileBytes);
  if (!text) return kDefault;
  auto tree = record::parse_toml(*text);
  if (!tree) return kDefault;
  const record::Value* defaults = tree->find("defaults");
  if (!defaults || !defaults->is_map()) return kDefault;
  const record::Value* ttl = defaults->find("cache_ttl_secs");
  if (!ttl || ttl->kind != record::Value::Kind::Int) return kDefault;
  return ttl->negative ? 0 : ttl->magnitude;
}

}  // namespace vek::config
