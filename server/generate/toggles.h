// Catalogue of the engine's optimisations and whether switching each one
// changes the model's output. Filled before main; read by tools and checks.
#pragma once

#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

namespace vnxp {

struct ToggleSpec {
  std::string name;
  int kind = 0;       // 0: output identical on or off; 1: output may differ within `bound`
  double bound = 0;   // measured maximum deviation (relative RMS) for kind 1, else 0
  std::string note;   // rationale, prefixed with the plan item number
};

class ToggleRegistry {
 public:
  static ToggleRegistry& instance();

  // Inserts the spec, or replaces the fields of the one of the same name.
  void reg(const ToggleSpec& spec);
  bool has(const std::string& name) const;
  // Throws std::out_of_range("ToggleRegistry: no toggle '<name>'").
  const ToggleSpec& get(const std::string& name) const;
  // All names in ascending byte order.
  std::vector<std::string> names() const;

 private:
  ToggleRegistry();
  std::unordered_map<std::string, ToggleSpec> specs_;
};

// Registers its specs when constructed (one static object per group).
struct ToggleRegistrar {
  explicit ToggleRegistrar(std::initializer_list<ToggleSpec> specs);
};

}  // namespace vnxp
