#pragma once

// Children that run what the model, a project or a plugin asked for (the
// bash tool, monitors, hooks, MCP and language servers): the environment
// they get and the sessions they run in.
//
// Such a child never sees this program's own secrets: the key variables of
// the providers, any `*_KEY`/`*_TOKEN`-style variable an environment file
// of ours loaded, and VEK_SERVE_TOKEN. Whoever knows a secret's name marks
// it (mark_secret); the list only grows.

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vek::util {
struct ProcessSpec;
}

namespace vek::util::tool_child {

// Marks a variable as one of this program's secrets.
void mark_secret(std::string_view name);
// Marks several at load time (a static object per list of key variables).
struct SecretNames {
  explicit SecretNames(std::initializer_list<std::string_view> names);
};

// Whether the name looks like a credential: it ends in `_KEY`, `_TOKEN`,
// `_SECRET` or `_PASSWORD` (any ASCII case). An environment file's loader
// marks such variables when it sets them.
bool looks_secret(std::string_view name);

// Whether a tool child must not see the variable.
bool is_secret(std::string_view name);

// The process's environment without the secrets.
std::map<std::string, std::string> environment();
// The same taken out of an environment built by the caller.
void remove_secrets(std::map<std::string, std::string>& env);

// Sets a run_process spec up for a tool child: the environment above, a
// session of its own (no controlling terminal, so it cannot write to or
// read from the user's terminal; it leads its own process group), and its
// session id recorded for take_sessions; every process it starts ends when
// the call ends (end_descendants).
void prepare(ProcessSpec& spec);

// The ids of the sessions tool children were started in since the last
// call (each the child's pid, also its process group's id), oldest first.
// Whoever ends a turn can end what those sessions left behind (a `nohup
// ... &` outlives the shell that started it).
std::vector<pid_t> take_sessions();
// Records a session started some other way (spawn_child with
// ChildGroup::Session).
void note_session(pid_t session);

}  // namespace vek::util::tool_child
