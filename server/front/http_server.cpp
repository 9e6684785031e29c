#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <future>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "server/front/request_guard.h"
#include "server/front/routes.h"
#include "server/json/json.h"

namespace vnxp {

namespace {

// Chat answers hold a pool thread for the whole generation; the pool is
// larger than the number of generation requests let in at once
// (kGenerationSlots), so status requests always find a free thread.
constexpr size_t kPoolThreads = kHttpThreads;
constexpr size_t kMaxBody = 32u << 20;

void install_guard(httplib::Server& server, const std::string& bind_host) {
  server.set_pre_routing_handler([bind_host](const httplib::Request& req, httplib::Response& res) {
    const std::string length = req.get_header_value("Content-Length");
    const bool has_body = (!length.empty() && length.find_first_not_of('0') != std::string::npos) ||
                          req.has_header("Transfer-Encoding");
    const GuardVerdict v =
        check_request(bind_host, req.method, req.get_header_value("Host"), req.has_header("Host"),
                      req.get_header_value("Origin"), req.has_header("Origin"), req.get_header_value("Content-Type"),
                      has_body);
    if (v.status == 0) return httplib::Server::HandlerResponse::Unhandled;
    std::fprintf(stderr, "[varnix] refused %s %s: %s\n", req.method.c_str(), req.path.c_str(), v.message.c_str());
    res.status = v.status;
    // The body was not read; the connection cannot carry another request.
    res.set_header("Connection", "close");
    res.set_content(fmt::format("{{\"error\":\"{}\"}}", json_escape(v.message)), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });
}

std::atomic<int>& slots_in_use() {
  static std::atomic<int> n{0};
  return n;
}

}  // namespace

GenerationSlot GenerationSlot::try_take() {
  GenerationSlot s;
  if (slots_in_use().fetch_add(1) < kGenerationSlots) {
    s.held_ = true;
  } else {
    slots_in_use().fetch_sub(1);
  }
  return s;
}

GenerationSlot::~GenerationSlot() {
  if (held_) slots_in_use().fetch_sub(1);
}

std::string run_on_worker(const std::function<void()>& task) {
  std::promise<void> done;
  std::future<void> fut = done.get_future();
  std::string failure;
  InferenceWorker::instance().submit([&] {
    try {
      task();
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "unknown exception";
      std::fprintf(stderr, "[varnix] worker task error: %s\n", e.what());
    } catch (...) {
      failure = "unknown exception";
      std::fprintf(stderr, "[varnix] worker task error: unknown exception\n");
    }
    done.set_value();
  });
  fut.wait();
  return failure;
}

void run_server(const ServerConfig& config) {
  InferenceWorker& worker = InferenceWorker::instance();
  std::thread([&worker, model = config.model] { worker.start(model); }).detach();
  std::printf("varnix-server binding %s:%d (model loading in background)\n", config.host.c_str(), config.port);
  std::fflush(stdout);

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kPoolThreads); };
  server.set_payload_max_length(kMaxBody);
  install_guard(server, config.host);
  register_status_routes(server, worker.state);
  register_instances_route(server);
  register_reload_routes(server);
  register_models_route(server, worker.state);
  register_chat_route(server, worker.state);
  if (embeddings_enabled(std::getenv("VNXM_EMBEDDINGS"))) register_embeddings_route(server, worker.state);
  if (!server.listen(config.host, config.port))
    throw std::runtime_error(fmt::format("failed to bind {}:{}", config.host, config.port));
}

}  // namespace vnxp
