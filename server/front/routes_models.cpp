/*
 * Builds the JSON that describes the served model and registers the routes that list, reload and
 * unload it. The two /v1/models routes take a lease before they read the shared state, and answer
 * 503 with the lifecycle and last error when there is none. The instances route asks only the
 * worker and needs no lease. Reload and unload call the worker directly and share one mapping from
 * result to HTTP status; they are registered only when an environment variable turns them on.
 */
#include <httplib.h>

#include <cstdlib>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "server/front/chunk_writers.h"
#include "server/front/routes.h"
#include "server/json/json.h"

namespace vnxp {

namespace {

// One entry of the model list, also the reply for that model alone.
std::string model_json(const std::string& model_name, bool vision) {
  // Doubled braces are fmt's escape for one literal brace. The capabilities text is an argument,
  // not part of the format, so its braces stay single.
  return fmt::format("{{\"id\":\"{}\",\"object\":\"model\"{}}}", json_escape(model_name),
                     vision ? ",\"capabilities\":{\"vision\":true}" : "");
}

}  // namespace

std::string models_json(const std::string& model_name, bool vision) {
  return "{\"object\":\"list\",\"data\":[" + model_json(model_name, vision) + "]}";
}

std::string models_unavailable_json(uint32_t lifecycle, const std::string& reason) {
  // The OpenAI error object, with the lifecycle state and the reason of a
  // failed load beside it for clients that wait for the model.
  std::string out = api_error_json("model not loaded", error_type_for(503), "model_not_loaded");
  // Takes off the object's closing brace so that more keys can follow, and the return puts it
  // back. This relies on api_error_json ending in exactly that brace, with no newline or space
  // after it.
  out.pop_back();
  out += fmt::format(",\"state\":\"{}\"", lifecycle_name(lifecycle));
  if (!reason.empty()) out += fmt::format(",\"reason\":\"{}\"", json_escape(reason));
  return out + "}";
}

// An empty list gives an empty array, and last_error appears only when there is one, so clients
// must treat that key as optional.
std::string instances_json(uint32_t lifecycle, const std::vector<ModelInstance>& list, const std::string& last_error) {
  std::string out = fmt::format("{{\"state\":\"{}\",\"max_instances\":1,\"multi_instance\":false,\"loaded_instances\":[",
                                lifecycle_name(lifecycle));
  // The index decides the separator: entry 0 gets none and later entries get a comma in front, so
  // no trailing comma can arise.
  for (size_t i = 0; i < list.size(); ++i)
    out += fmt::format("{}{{\"id\":\"{}\",\"state\":\"{}\",\"generation\":{}}}", i ? "," : "",
                       json_escape(list[i].id), json_escape(list[i].state), list[i].generation);
  out += "]";
  if (!last_error.empty()) out += fmt::format(",\"last_error\":\"{}\"", json_escape(last_error));
  return out + "}";
}

// On success only `model` is written; on failure only `error` is, and `model` keeps what the
// caller put there.
bool parse_model_field(const std::string& body, std::string& model, std::string& error) {
  json::Value v;
  try {
    v = json::parse(body);
  } catch (const std::exception& e) {
    error = std::string("bad JSON body: ") + e.what();
    return false;
  }
  const json::Value& m = v["model"];
  // A value of another kind counts as missing: {"model": 5} gets the same error as an empty
  // string.
  const std::string text = m.kind == json::Kind::String ? m.string : std::string();
  if (text.empty()) {
    error = "missing required field: model";
    return false;
  }
  model = text;
  return true;
}

// The error key is written on success too, then with whatever r.error holds, so clients should go
// by `reloaded` and not by the presence of `error`.
std::string reload_result_json(const ReloadResult& r) {
  return fmt::format("{{\"reloaded\":{},\"state\":\"{}\",\"generation\":{},\"error\":\"{}\"}}", r.ok ? "true" : "false",
                     json_escape(r.state), r.generation, json_escape(r.error));
}

// Unset, empty and exactly "0" mean off. Any other text means on, including "false" and "00".
bool reload_enabled(const char* value) {
  return value != nullptr && value[0] != '\0' && std::string(value) != "0";
}

// Being set and non-empty is the whole test, so "0" counts as on here, unlike in reload_enabled.
bool embeddings_enabled(const char* value) { return value != nullptr && value[0] != '\0'; }

namespace {

// GET /v1/models/{id}: the loaded model, or 404 for any other id.
void register_model_route(httplib::Server& server, const ServerState& state) {
  // The group also matches slashes, so an id such as "org/name" arrives whole. It needs at least
  // one character, which leaves the bare list path to the other route.
  server.Get(R"(/v1/models/(.+))", [&state](const httplib::Request& req, httplib::Response& res) {
    InferenceWorker& w = InferenceWorker::instance();
    StateLease lease = w.acquire_state();
    if (!lease) {
      res.status = 503;
      res.set_content(models_unavailable_json(w.lifecycle.load(), w.last_error()), "application/json");
      return;
    }
    std::string id = req.matches[1];
    if (id.size() > 200) id = id.substr(0, 200) + "...";  // the request's text, shown bounded
    const std::string name = folder_name(state.model_dir);
    // Compares the full id from the path, not the shortened copy, which serves only the message.
    if (req.matches[1] != name) {
      res.status = 404;
      res.set_content(api_error_json("The model '" + id + "' does not exist; this server serves '" + name + "'",
                                     "invalid_request_error", "model_not_found"),
                      "application/json");
      return;
    }
    res.set_content(model_json(name, !state.config.vision_model_type.empty()), "application/json");
  });
}

// A failure whose state is "error" is the server's, 500. A failure in any other state is answered
// as a conflict, 409.
int reload_status(const ReloadResult& r) {
  if (r.ok) return 200;
  return r.state == "error" ? 500 : 409;
}

}  // namespace

void register_models_route(httplib::Server& server, const ServerState& state) {
  server.Get("/v1/models", [&state](const httplib::Request&, httplib::Response& res) {
    InferenceWorker& w = InferenceWorker::instance();
    StateLease lease = w.acquire_state();
    if (lease) {
      res.set_content(models_json(folder_name(state.model_dir), !state.config.vision_model_type.empty()),
                      "application/json");
      return;
    }
    res.status = 503;
    res.set_content(models_unavailable_json(w.lifecycle.load(), w.last_error()), "application/json");
  });
  register_model_route(server, state);
}

void register_instances_route(httplib::Server& server) {
  server.Get("/api/v1/models", [](const httplib::Request&, httplib::Response& res) {
    // No lease is taken, so this route can still report the lifecycle and last error when no model
    // is available.
    InferenceWorker& w = InferenceWorker::instance();
    const uint32_t l = w.lifecycle.load();
    const auto list = w.instances();
    res.set_content(instances_json(l, list, w.last_error()), "application/json");
  });
}

void register_reload_routes(httplib::Server& server) {
  // Read once, at registration: changing the variable later has no effect on a running server, and
  // when it is off neither path exists.
  if (!reload_enabled(std::getenv("VNXM_RELOAD"))) return;
  server.Post("/api/v1/models/reload", [](const httplib::Request& req, httplib::Response& res) {
    note_request_received(req);
    std::string model;
    std::string error;
    if (!parse_model_field(req.body, model, error)) {
      res.status = 400;
      res.set_content(api_error_json(error), "application/json");
      return;
    }
    // The call returns the outcome itself, so the HTTP reply waits until the worker has finished
    // or refused. This handler holds no lease of its own while it waits.
    const ReloadResult r = InferenceWorker::instance().reload(model);
    res.status = reload_status(r);
    res.set_content(reload_result_json(r), "application/json");
  });
  server.Post("/api/v1/models/unload", [](const httplib::Request& req, httplib::Response& res) {
    note_request_received(req);
    // The request body is not read: there is no model to name, as the worker has one at most.
    const ReloadResult r = InferenceWorker::instance().unload();
    res.status = reload_status(r);
    res.set_content(reload_result_json(r), "application/json");
  });
}

}  // namespace vnxp
