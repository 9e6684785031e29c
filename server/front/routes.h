// The HTTP route groups of varnix-server and the server that carries them.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <utility>
#include <string>

#include "server/front/model_load.h"
#include "server/front/server_config.h"
#include "server/front/worker.h"

namespace httplib {
class Server;
struct Request;
struct Response;
class TaskQueue;
}

namespace vnxp {

// Chat and embeddings requests hold an HTTP pool thread while they wait for
// the worker; at most kGenerationSlots of them are let in at once, so the
// pool always has threads left for the status routes, also while many slow
// clients hold connections.
inline constexpr size_t kHttpThreads = 256;
inline constexpr int kGenerationSlots = 24;

// One admitted generation request; empty when every slot is taken.
class GenerationSlot {
 public:
  static GenerationSlot try_take();
  GenerationSlot() = default;
  GenerationSlot(GenerationSlot&& o) noexcept : held_(o.held_) { o.held_ = false; }
  GenerationSlot& operator=(GenerationSlot&& o) noexcept {
    std::swap(held_, o.held_);
    return *this;
  }
  ~GenerationSlot();
  explicit operator bool() const { return held_; }

 private:
  bool held_ = false;
};
inline constexpr const char* kBusyMessage =
    "server busy: too many requests are waiting for the model; retry when earlier ones have finished";

// Runs `task` on the worker thread and waits; the failure text (empty on
// success) is also written to standard error.
std::string run_on_worker(const std::function<void()>& task);

// The descriptor of the connected socket with these endpoints (as a request
// names them), or -1; valid while that request is being handled.
int connection_socket(const std::string& remote_addr, int remote_port, const std::string& local_addr,
                      int local_port);
// The HTTP server's pool of connection threads, up to `limit`; each new
// connection is told to `on_accept` (whether every thread is busy) before
// any thread may serve it. The caller owns the pool.
httplib::TaskQueue* new_connection_pool(size_t limit, std::function<void(bool saturated)> on_accept);
// The request on this connection has arrived whole: the receive deadline
// and the per-client cap of connections still sending stop applying to it.
// Handlers of requests with a body call it first.
void note_request_received(const httplib::Request& req);
// An answer on this connection has been sent; a next request on it must
// arrive within the receive deadline.
void note_answer_sent(const std::string& remote_addr, int remote_port);
// Whether the peer of a connected socket has closed or reset it; false for
// -1 and while it may still be reading.
bool peer_has_closed(int fd);

// GET /health, /metrics, /capability, /v0/survey.
void register_status_routes(httplib::Server& server, const ServerState& state);
// GET /api/v1/models.
void register_instances_route(httplib::Server& server);
// POST /api/v1/models/reload and /unload, only when VNXM_RELOAD enables them.
void register_reload_routes(httplib::Server& server);
// GET /v1/models.
void register_models_route(httplib::Server& server, const ServerState& state);
// POST /v1/chat/completions.
void register_chat_route(httplib::Server& server, const ServerState& state);
// Answers the exception a chat request ended with, in the OpenAI error
// shape: BadRequest is 400 naming its member, ServerBusy 503 with a
// Retry-After header, anything else 500. Call it only inside a catch block.
void answer_chat_exception(httplib::Response& res);
// POST /v1/embeddings, only when VNXM_EMBEDDINGS is set.
void register_embeddings_route(httplib::Server& server, const ServerState& state);

// Reply bodies, kept apart from the HTTP layer.
// A non-empty `damage` (weights lost on disk after the load) makes the
// status "error" with that text, whatever the lifecycle says.
std::string health_json(uint32_t lifecycle, const std::string& model_name, const std::string& damage = {});
// The damage text when a loaded weights file was cut or became unreadable
// on disk, else empty.
std::string weights_damage();
inline constexpr const char* kDamagedWeightsMessage =
    "a weights file of the loaded model was truncated or became unreadable on disk; reload the model";
std::string metrics_json(const WorkerMetrics& m, const std::string& cache_json, const std::string& draft_json);
std::string capability_json(const std::string& model_name, const ModelConfig* ready_config, uint32_t lifecycle,
                            const std::string& damage = {});
std::string survey_json(uint64_t total_memory, const std::string& model_name, int32_t capacity);
std::string models_json(const std::string& model_name, bool vision);
std::string models_unavailable_json(uint32_t lifecycle, const std::string& reason);
std::string instances_json(uint32_t lifecycle, const std::vector<ModelInstance>& list, const std::string& last_error);
bool parse_model_field(const std::string& body, std::string& model, std::string& error);
std::string reload_result_json(const ReloadResult& result);
// The draft governor's state: {"enabled":..,"sources":{..}}.
std::string draft_governor_json();

// Flags read from the environment.
bool reload_enabled(const char* value);
bool embeddings_enabled(const char* value);

// The HTTP layer's settings shared by every route: body and time limits,
// the request guard (refusals in the OpenAI error shape, with the
// connection closed), and the same error shape for what the layer refuses
// by itself (no route, a request it could not read, two Content-Length
// headers).
void configure_http_server(httplib::Server& server, const std::string& bind_host, time_t read_timeout_seconds);

// Registers every route group and serves until the listen loop ends; throws
// std::runtime_error("failed to bind HOST:PORT") when binding fails.
void run_server(const ServerConfig& config);

}  // namespace vnxp
