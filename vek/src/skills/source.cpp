#include "skills/source.hpp"

#include <fmt/format.h>

#include "engine/settings_guard.hpp"
#include "skills/command_skill.hpp"

namespace vek::skills {

namespace {

const SkillEntry* entry_of(const SkillRegistry& r, const commands::SkillEntry& e) {
  const SkillEntry* found = r.find(e.name);
  return found && found->path == e.path ? found : nullptr;
}

std::optional<command_skill::CommandSkill> command_of(const SkillRegistry& r, const commands::SkillEntry& e) {
  const SkillEntry* s = entry_of(r, e);
  if (!s) return std::nullopt;
  return command_skill::load_from_skill_dir(s->path.parent_path(), s->description);
}

}  // namespace

commands::SkillSource skill_source(std::shared_ptr<SkillRegistry> registry) {
  commands::SkillSource src;
  src.list = [registry] {
    // Every lookup first takes in what the watcher saw since the last one.
    registry->poll_watcher();
    std::vector<commands::SkillEntry> out;
    for (const auto& e : registry->entries())
      out.push_back({e.name, e.description, e.path, std::string(source_name(e.source))});
    return out;
  };
  src.read_body = [](const commands::SkillEntry& e) -> Result<std::string> {
    SkillEntry s;
    s.path = e.path;
    auto body = SkillRegistry::read_body(s);
    if (!body) return std::unexpected(Error::cli(fmt::format("cannot read: {}", e.path.string())));
    return *body;
  };
  src.is_command = [registry](const commands::SkillEntry& e) { return command_of(*registry, e).has_value(); };
  src.run_command = [registry](const commands::SkillEntry& e, std::optional<std::string_view> args) -> Result<void> {
    auto cmd = command_of(*registry, e);
    if (!cmd) return std::unexpected(Error::cli(fmt::format("'{}' is not a command skill", e.name)));
    // A settings folder replaced beyond repair is no longer the user's: no
    // program of it (nor of any skill) runs in this session.
    if (auto lost = engine::settings_guard::lost_folder())
      return std::unexpected(Error::cli(fmt::format("the command skill '{}' does not run: {}", cmd->name, *lost)));
    const SkillEntry* s = entry_of(*registry, e);
    // A repository's skill folder is written by whoever wrote the
    // repository: its programs run only once the user said so.
    if (s->source == SkillSource::Project && !command_skill::is_trusted(*cmd))
      return std::unexpected(Error::cli(fmt::format(
          "the command skill '{}' comes from this project ({}) and would run {}; it has not been trusted yet. "
          "Review it, then type /skills trust {} to allow it",
          cmd->name, cmd->dir.string(), cmd->program.string(), e.name)));
    if (s->source == SkillSource::Project) return command_skill::run_as_trusted(*cmd, args);
    return command_skill::run(*cmd, args);
  };
  src.trust = [registry](const commands::SkillEntry& e) -> Result<std::string> {
    auto cmd = command_of(*registry, e);
    if (!cmd) return std::unexpected(Error::cli(fmt::format("'{}' is not a command skill", e.name)));
    if (auto done = command_skill::trust(*cmd); !done) return std::unexpected(done.error());
    return fmt::format("trusted the command skill '{}' ({}); it runs until a file of its folder changes",
                       cmd->name, cmd->program.string());
  };
  return src;
}

}  // namespace vek::skills
