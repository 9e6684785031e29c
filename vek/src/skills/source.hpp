#pragma once

// The slash commands' view of a skill registry: what a REPL loop puts in
// `commands::Services::skills`.
//
//   auto registry = std::make_shared<skills::SkillRegistry>(skills::SkillRegistry::load(workdir));
//   services.skills = skills::skill_source(registry);
//   ...
//
// Listing the skills first polls the registry's watcher, so a lookup sees
// skill folders changed since the last one.

#include <memory>

#include "commands/sources.hpp"
#include "skills/registry.hpp"

namespace vek::skills {

// Lists, reads and runs the registry's skills. A command skill found in the
// project's skill folders runs only after "/skills trust <name>"; until
// then running it fails with a message that says so.
commands::SkillSource skill_source(std::shared_ptr<SkillRegistry> registry);

}  // namespace vek::skills
