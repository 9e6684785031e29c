#pragma once

// The app-server's HTTP server. A connection reaches a worker only once
// its whole request (header block and body) has arrived: until then it
// waits in one polling thread, under deadlines for the header block and
// for the whole request, and a cap on how many such waiting connections
// one client address may hold. An answer is held in memory and written
// by the same thread under its own deadline, so a worker never waits for
// a slow reader either (event streams excepted: they say so, see
// stream_answer). One client may hold only part of the workers. Senders
// that trickle, readers that stall and connections that say nothing
// therefore never hold the workers that answer everyone else. Include
// only from sources: it pulls in the HTTP library.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace vek::serve {

struct GateConnection;

struct GateLimits {
  // The most a request's header block may take to arrive, counted from
  // the connection's start (or from the end of its previous answer).
  std::chrono::milliseconds header_deadline{10000};
  // The most the whole request, body included, may take to arrive,
  // counted from the same moment.
  std::chrono::milliseconds request_deadline{30000};
  // The largest body read ahead; a request declaring or sending more goes
  // on to its worker at once, which refuses it.
  size_t body_bytes = 2u << 20;
  // The most connections one client address may hold waiting for their
  // header block; a newer one pushes out its oldest.
  size_t per_client = 32;
  // The most waiting connections over all clients (the oldest goes).
  size_t waiting = 1024;
  // The largest header block (request line included).
  size_t header_bytes = 64u << 10;
  // Workers that answer requests that have arrived.
  size_t workers = 96;
  // The most workers one client address holds at once; its further
  // requests wait while other clients' requests are answered.
  size_t per_client_workers = 64;
  // The most an answer held for writing may take to be written.
  std::chrono::milliseconds answer_deadline{30000};
  // The most bytes of answers held for writing over all connections; past
  // it the answers waiting longest are dropped (their connections closed).
  size_t held_answer_bytes = 256u << 20;
  // Requests answered on one connection before it is closed.
  size_t requests_per_connection = 100;
  // The longest wait for any one read, or any one write of a stream.
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{30000};
};

// How far a request has arrived, kept between reads of one connection.
struct RequestScan {
  size_t header_end = 0;  // 0 until the header block is in
  bool chunked = false;
  size_t body_length = 0;  // of a sized body
  size_t chunk_at = 0;     // where the next chunk-size (or trailer) line starts
  size_t decoded = 0;      // chunk data seen so far
  bool trailer = false;    // past the last chunk: chunk_at is in the trailer section
};

// Whether the request in `buffer` can go to a worker: its header block and
// whole body (by Content-Length or chunked framing) are in, or it cannot
// be read (a malformed length or chunk line) or is larger than
// `body_limit`, which the worker refuses without waiting for more.
bool request_ready(std::string_view buffer, RequestScan& scan, size_t body_limit);

class GatedServer : public httplib::Server {
 public:
  explicit GatedServer(GateLimits limits = {});
  ~GatedServer() override;
  GatedServer(const GatedServer&) = delete;
  GatedServer& operator=(const GatedServer&) = delete;

  // Called by a handler's content provider on its worker: the answer
  // being written is a stream, whose writes go out as they are made
  // (waiting for the peer, each write under the write timeout) instead of
  // being held for the gate. Does nothing outside an answer.
  static void stream_answer();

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
