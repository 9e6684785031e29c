#pragma once

// The app-server's HTTP server. A connection reaches a worker only once
// its request's whole header block has arrived: until then it waits in one
// polling thread, under a deadline for the whole block and a cap on how
// many such waiting connections one client address may hold. Senders that
// trickle their headers (or open connections and say nothing) therefore
// never hold the workers that answer everyone else. Include only from
// sources: it pulls in the HTTP library.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace vek::serve {

struct GateConnection;

struct GateLimits {
  // The most a request's header block may take to arrive, counted from
  // the connection's start (or from the end of its previous answer).
  std::chrono::milliseconds header_deadline{10000};
  // The most connections one client address may hold waiting for their
  // header block; a newer one pushes out its oldest.
  size_t per_client = 32;
  // The most waiting connections over all clients (the oldest goes).
  size_t waiting = 1024;
  // The largest header block (request line included).
  size_t header_bytes = 64u << 10;
  // Workers that answer requests whose headers have arrived.
  size_t workers = 96;
  // Requests answered on one connection before it is closed.
  size_t requests_per_connection = 100;
  // The longest wait for any one read of a body, or any one write.
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{30000};
};

class GatedServer : public httplib::Server {
 public:
  explicit GatedServer(GateLimits limits = {});
  ~GatedServer() override;
  GatedServer(const GatedServer&) = delete;
  GatedServer& operator=(const GatedServer&) = delete;

  struct Impl;

 private:
  // The library's accept loop hands every new connection here: it is
  // parked at the gate, never read on the accepting thread.
  bool process_and_close_socket(socket_t sock) override;
  // Answers one request whose header block has arrived, on a worker.
  void answer(GateConnection conn);

  std::shared_ptr<Impl> impl_;
};

}  // namespace vek::serve
