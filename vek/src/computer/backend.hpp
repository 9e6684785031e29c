#pragma once

// What a computer-use back end does: capture an app's state, list the
// running apps, and carry out one action. A back end is made for each
// request by backend_for and dropped when the request ends.

#include <cstdint>
#include <expected>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "computer/config.hpp"

namespace vek::computer {

class ComputerBackend {
 public:
  virtual ~ComputerBackend() = default;
  virtual std::string name() const = 0;
  virtual std::expected<nlohmann::json, std::string> capture(std::string_view app, std::string_view mode) = 0;
  virtual std::expected<nlohmann::json, std::string> list_apps() = 0;
  virtual std::expected<nlohmann::json, std::string> act(std::string_view action, std::string_view app,
                                                         const nlohmann::json& input) = 0;
  // Binds the next actions to the window a snapshot recorded (its id and
  // the pid it had) and gives that window's class as it is now, to be
  // judged again; a window that is gone or now belongs to another process
  // is refused. A back end that keeps its own window choice gives nothing.
  virtual std::expected<std::optional<std::string>, std::string> pin(std::optional<std::uint64_t> window,
                                                                     std::optional<std::uint32_t> pid) {
    (void)window;
    (void)pid;
    return std::optional<std::string>{};
  }
};

// "osascript" gives the built-in desktop back end (X11 on this system),
// "cua-driver" the outside driver; anything else is refused with a message.
std::expected<std::unique_ptr<ComputerBackend>, std::string> backend_for(const config::ComputerConfig& config);

// The configured back end's app list.
std::expected<nlohmann::json, std::string> list_apps_backend();

}  // namespace vek::computer
