/*
 * Sends a one-token chat completion and reduces the outcome to yes or no.
 */
#include "clients/chat_probe.hpp"

#include <nlohmann/json.hpp>

#include "http/client.hpp"

namespace vek::clients {

bool chat_completion_answers(const std::string& base, const std::string& key, const std::string& model,
                             std::chrono::milliseconds limit) {
  http::ClientOptions options;
  options.connect_timeout = limit;
  options.total_timeout = limit;
  http::Request req;
  req.url = base + "/chat/completions";
  req.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
  // The check reads entry 0, so Authorization has to stay first in the list. A failure here
  // returns before anything is sent.
  if (!http::is_valid_header_value(req.headers[0].second)) return false;
  nlohmann::json body = {{"model", model},
                         {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "."}}})},
                         {"max_tokens", 1}};
  // With the replace handler, invalid UTF-8 in the model name becomes U+FFFD instead of making
  // dump throw.
  req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto res = http::Client(std::move(options)).send(std::move(req));
  return res && res->is_success();
}

}  // namespace vek::clients
