/*
 * Puts ten tools in front of one replaceable set of callbacks that does the desktop work. Static
 * registrars add a ComputerTool per name; its call goes to computer::call, which checks the
 * switch, then that the callbacks are there, and picks one by name. The callbacks live in a single
 * process-wide slot that set_service fills; readers copy it under a mutex and use the copy without
 * the lock. Until it is filled, calls end in an error answer.
 */
#include "tool/computer_tools.hpp"

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "tool/registry.hpp"
#include "util/files.hpp"
#include "util/home.hpp"

namespace vek::tool::computer {

namespace {

using nlohmann::json;

// The settings file is a few lines; anything far larger is not ours.
constexpr std::uint64_t kMaxConfigBytes = 256 * 1024;

constexpr std::string_view kActionDescription =
    "Perform a guarded Computer Use action against the current app session.";

// The common shape of the action tools' schemas: `snapshot_id` and `app`,
// then the action's own members (which replace a base member of their key).
json action_schema(const json& extra, std::initializer_list<const char*> required) {
  json props = {{"snapshot_id", {{"type", "string"}}}, {"app", {{"type", "string"}}}};
  for (const auto& [k, v] : extra.items()) props[k] = v;
  json req = json::array();
  for (const char* r : required) req.push_back(r);
  return {{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(req)}};
}

// These two work without a snapshot: get_app_state is the call that issues the id the others must
// bring. Members of the wrong type are later read as absent.
bool takes_any_input(std::string_view name) {
  return name == "computer.list_apps" || name == "computer.get_app_state";
}

// Stores a view of the name, not a copy, so the text must outlive the tool; the static arrays
// below do.
class ComputerTool : public Tool {
 public:
  explicit ComputerTool(std::string_view name) : name_(name) {}
  std::string name() const override { return std::string(name_); }
  std::string description() const override {
    if (name_ == "computer.list_apps") return "List the apps with visible windows on this X11 desktop for Computer Use.";
    if (name_ == "computer.get_app_state")
      return "Snapshot an app's window on this X11 desktop and issue a fresh action snapshot_id.";
    return std::string(kActionDescription);
  }
  json input_schema() const override { return input_schema_for(name_); }
  // Only snapshot_id is checked here. The schema's other required members and its ranges, such as
  // an amount of 1 to 20, are not looked at.
  ValidationResult validate_input(const json& input) const override {
    if (takes_any_input(name_)) return ValidationResult::ok();
    if (input.is_object() && input.contains("snapshot_id") && input["snapshot_id"].is_string())
      return ValidationResult::ok();
    return ValidationResult::refuse("missing snapshot_id from computer.get_app_state", 400);
  }
  // The qualified name is needed: a plain call would find this member and not the function of the
  // namespace.
  ToolOutput call(json input, const std::filesystem::path&) const override { return computer::call(name_, input); }

 private:
  std::string_view name_;
};

// Each name gives a function of its own without parameters, which is what the registrars take. A
// string literal cannot be the template argument, hence the named arrays.
template <const char* Name>
ToolPtr make() {
  return std::make_unique<ComputerTool>(Name);
}

constexpr char kListApps[] = "computer.list_apps";
constexpr char kClick[] = "computer.click";
constexpr char kSecondary[] = "computer.perform_secondary_action";
constexpr char kSetValue[] = "computer.set_value";
constexpr char kSelectText[] = "computer.select_text";
constexpr char kScroll[] = "computer.scroll";
constexpr char kDrag[] = "computer.drag";
constexpr char kPressKey[] = "computer.press_key";
constexpr char kTypeText[] = "computer.type_text";
constexpr char kGetAppState[] = "computer.get_app_state";

ToolRegistrar r_list_apps(&make<kListApps>);
ToolRegistrar r_click(&make<kClick>);
ToolRegistrar r_secondary(&make<kSecondary>);
ToolRegistrar r_set_value(&make<kSetValue>);
ToolRegistrar r_select_text(&make<kSelectText>);
ToolRegistrar r_scroll(&make<kScroll>);
ToolRegistrar r_drag(&make<kDrag>);
ToolRegistrar r_press_key(&make<kPressKey>);
ToolRegistrar r_type_text(&make<kTypeText>);
ToolRegistrar r_get_app_state(&make<kGetAppState>);

std::mutex g_service_mutex;
// Built on first use, so a set_service made during static initialisation finds it ready. Hold
// g_service_mutex while using the reference.
Service& service_slot() {
  static Service s;
  return s;
}

// Returning a copy lets the callbacks run with the mutex free: a slow one does not hold up
// set_service, and one that calls it does not deadlock.
Service current_service() {
  std::lock_guard lock(g_service_mutex);
  return service_slot();
}

std::optional<std::string> string_member(const json& input, const char* key) {
  if (input.is_object() && input.contains(key) && input[key].is_string()) return input[key].get<std::string>();
  return std::nullopt;
}

}  // namespace

std::optional<DriverSettings> driver_settings() {
  const Service s = current_service();
  if (!s.driver_settings) return std::nullopt;
  return s.driver_settings();
}

void set_service(Service service) {
  std::lock_guard lock(g_service_mutex);
  service_slot() = std::move(service);
}

bool enabled() {
  // A service that brings its own switch decides alone; the file counts only without one.
  if (auto s = current_service(); s.enabled) return s.enabled();
  auto home = util::home_dir();
  if (!home) return false;
  auto text = util::read_file_bounded(*home / ".vek" / "computer.toml", kMaxConfigBytes);
  if (!text) return false;
  try {
    toml::table table = toml::parse(*text);
    auto flag = table["computer"]["enabled"].value<bool>();
    return flag && *flag;
  } catch (const toml::parse_error&) {
    return false;
  }
}

json input_schema_for(std::string_view name) {
  const json integer = {{"type", "integer"}};
  const json string = {{"type", "string"}};
  if (name == "computer.list_apps") return {{"type", "object"}, {"properties", json::object()}};
  if (name == "computer.get_app_state")
    return {{"type", "object"},
            {"properties",
             {{"app", string}, {"mode", {{"type", "string"}, {"enum", {"som", "vision", "ax"}}}}}}};
  if (name == "computer.click")
    return action_schema({{"x", integer}, {"y", integer}}, {"snapshot_id", "x", "y"});
  if (name == "computer.set_value" || name == "computer.type_text")
    return action_schema({{"text", string}}, {"snapshot_id", "text"});
  if (name == "computer.select_text")
    return action_schema({{"mode", {{"type", "string"}, {"enum", {"all"}}}}}, {"snapshot_id"});
  if (name == "computer.scroll")
    return action_schema({{"direction", {{"type", "string"}, {"enum", {"up", "down"}}}},
                          {"amount", {{"type", "integer"}, {"minimum", 1}, {"maximum", 20}}}},
                         {"snapshot_id"});
  if (name == "computer.drag")
    return action_schema({{"from_x", integer}, {"from_y", integer}, {"to_x", integer}, {"to_y", integer}},
                         {"snapshot_id", "from_x", "from_y", "to_x", "to_y"});
  if (name == "computer.press_key") return action_schema({{"key", string}}, {"snapshot_id", "key"});
  // perform_secondary_action ends here, as would any name not listed above.
  return action_schema(json::object(), {"snapshot_id"});
}

ToolOutput call(std::string_view name, const json& input) {
  // Asked before the back end, so that a user who has it switched off is told how to switch it on.
  if (!enabled()) return ToolOutput::error(std::string(kDisabled));
  const Service s = current_service();
  // Every route (listing apps, capturing a state, acting) needs a backend
  // that drives the desktop; without the service there is none.
  if (!s.list_apps || !s.get_app_state || !s.run_action) return ToolOutput::error(std::string(kNoBackend));
  // An action is the name without its prefix: computer.click becomes click. A name shorter than
  // the prefix's 9 characters would make substr throw.
  std::expected<json, std::string> r;
  if (name == "computer.list_apps")
    r = s.list_apps();
  else if (name == "computer.get_app_state")
    r = s.get_app_state(string_member(input, "app"), string_member(input, "mode"));
  else
    r = s.run_action(name.substr(std::string_view("computer.").size()), input);
  if (!r) return ToolOutput::error(r.error());
  // Invalid UTF-8 is replaced, where dump would otherwise throw; -1 keeps the answer on one line.
  return ToolOutput::ok(r->dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace vek::tool::computer
