#include <httplib.h>

#include <cstdio>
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
// (kInferenceSlots), so status requests always find a free thread.
constexpr size_t kPoolThreads = 32;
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
    res.set_content(fmt::format("{{\"error\":\"{}\"}}", json_escape(v.message)), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });
}

}  // namespace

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
  if (!server.listen(config.host, config.port))
    throw std::runtime_error(fmt::format("failed to bind {}:{}", config.host, config.port));
}

}  // namespace vnxp
