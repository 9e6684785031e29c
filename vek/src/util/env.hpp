#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

// The process environment, read and written through one lock: `setenv`
// racing `getenv` is undefined behaviour, so every access goes through here.
namespace vek::util::env {

std::optional<std::string> get(const std::string& name);
// True when the variable is present and non-empty.
bool is_set(const std::string& name);
void set(const std::string& name, const std::string& value);
void unset(const std::string& name);
// Reads the variable and removes it from the environment, wiping its text
// where it was stored, so that it can no longer be read from this
// process's memory (/proc/<pid>/environ shows the block the process
// started with) nor inherited by a child. Every copy of the name goes.
std::optional<std::string> take(const std::string& name);
// Sets the variable only when it is absent or empty; returns true when set.
bool set_if_empty(const std::string& name, const std::string& value);
// A copy of the whole environment, for handing to a child process.
std::map<std::string, std::string> snapshot();
// Runs `fn` with the environment locked, for library code that reads the
// environment itself (a shared library loaded and started on demand).
void locked(const std::function<void()>& fn);

}  // namespace vek::util::env
