#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/env.hpp"

namespace vek::testing {

// Changes environment variables for one test and restores every one it
// touched when it goes out of scope.
class EnvGuard {
 public:
  EnvGuard() = default;
  // Clears the named variables.
  explicit EnvGuard(const std::vector<std::string>& clear) {
    for (const auto& name : clear) set(name, std::nullopt);
  }
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        util::env::set(name, *old);
      } else {
        util::env::unset(name);
      }
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // Sets the variable, or removes it for nothing.
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) saved_[name] = util::env::get(name);
    if (value) {
      util::env::set(name, *value);
    } else {
      util::env::unset(name);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vek::testing
