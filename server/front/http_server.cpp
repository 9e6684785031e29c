#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "server/front/chunk_writers.h"
#include "server/front/request_guard.h"
#include "server/front/routes.h"
#include "server/front/socket_bytes.h"
#include "server/front/tool_calls.h"
#include "server/generate/speculative.h"
#include "server/json/json.h"

namespace vnxp {

namespace {

// Every connection holds a pool thread from its first byte until it closes,
// also while a slow client trickles its request in; the pool grows on demand
// up to kHttpThreads, far above the generation requests let in at once
// (kGenerationSlots), so status requests find a thread while slow clients
// are still sending.
constexpr size_t kMaxBody = 32u << 20;
// A client that sends nothing for this long loses its connection; the idle
// time between requests on a kept-alive connection is bounded the same way.
constexpr time_t kReadTimeoutSeconds = 5;
constexpr time_t kKeepAliveSeconds = 5;
// Each write to a client must be taken within this deadline, or the client
// counts as gone: a streamed answer's connection thread stops writing and
// its generation ends at its next piece.
constexpr time_t kWriteDeadlineSeconds = 5;

// A connection is "receiving" from its accept (and again from the end of
// each answer on a kept-alive connection) until its request has arrived
// whole. Each byte may come just inside the read time-out, so a client that
// trickles its request would hold a pool thread for ever; these bound it.
constexpr auto kReceiveDeadline = std::chrono::seconds(10);
// Connections of one client address still receiving their request; beyond
// this the oldest of them is closed.
constexpr size_t kReceivingPerClient = 64;

// The textual address and port of a socket address, as the HTTP library
// fills a request's remote and local address.
bool endpoint_of(const sockaddr_storage& a, std::string& addr, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) return false;
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr) return false;
    port = ntohs(v6->sin6_port);
  } else {
    return false;
  }
  addr = text;
  return true;
}

// Watches the server's connections so that slow senders never hold every
// pool thread: a request that has not arrived whole within the deadline
// loses its connection, one client never has more than kReceivingPerClient
// connections receiving, and when every thread is taken the connection that
// has been receiving longest gives its thread to the one waiting. The HTTP
// library hands out no accepted socket, so new connections are found in
// the process's descriptor table (sockets whose local port is ours) when
// the pool is given one; connections are named by their peer address and
// port, checked again before any is closed, so a reused descriptor is never
// touched.
class ConnectionWatch {
 public:
  static ConnectionWatch& instance() {
    static ConnectionWatch* w = new ConnectionWatch();  // outlives the pool threads
    return *w;
  }

  void start(int port) {
    port_.store(port);
    std::call_once(started_, [this] { std::thread([this] { watch(); }).detach(); });
  }

  // Called on the listening thread when a connection has been accepted;
  // `saturated`: no pool thread is free for it.
  void on_accept(bool saturated) {
    std::lock_guard lock(mu_);
    scan();
    enforce_client_cap();
    if (saturated) evict_oldest_receiving({});
  }

  void set_receiving(const std::string& addr, int port, bool receiving) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(key_of(addr, port));
    if (it == conns_.end()) return;
    it->second.receiving = receiving;
    it->second.since = std::chrono::steady_clock::now();
  }

 private:
  struct Conn {
    int fd = -1;
    std::string addr;
    int port = 0;
    bool receiving = true;
    std::chrono::steady_clock::time_point since;
  };

  static std::string key_of(const std::string& addr, int port) { return addr + "|" + std::to_string(port); }


  // The peer of `fd` when it is a connected socket on our port.
  bool our_peer(int fd, std::string& addr, int& port) const {
    sockaddr_storage self{}, peer{};
    socklen_t self_len = sizeof self, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0) return false;
    std::string self_addr;
    int self_port = 0;
    if (!endpoint_of(self, self_addr, self_port) || self_port != port_.load()) return false;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return false;
    return endpoint_of(peer, addr, port);
  }

  // Brings the table up to date with the descriptor table: new connections
  // start receiving now, closed ones leave.
  void scan() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;
    std::unordered_map<std::string, Conn> live;
    const auto now = std::chrono::steady_clock::now();
    while (const dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd < 0 || fd == ::dirfd(dir)) continue;
      Conn c;
      if (!our_peer(static_cast<int>(fd), c.addr, c.port)) continue;
      const std::string key = key_of(c.addr, c.port);
      auto known = conns_.find(key);
      if (known != conns_.end()) {
        c = known->second;
      } else {
        c.since = now;
      }
      c.fd = static_cast<int>(fd);
      live.emplace(key, std::move(c));
    }
    ::closedir(dir);
    conns_ = std::move(live);
  }

  void enforce_client_cap() {
    std::unordered_map<std::string, size_t> receiving;
    for (const auto& [key, c] : conns_)
      if (c.receiving) ++receiving[c.addr];
    for (auto& [addr, n] : receiving)
      for (; n > kReceivingPerClient; --n) evict_oldest_receiving(addr);
  }

  // Closes the connection of `addr` (any address when empty) that has been
  // receiving longest.
  void evict_oldest_receiving(const std::string& addr) {
    Conn* oldest = nullptr;
    for (auto& [key, c] : conns_)
      if (c.receiving && (addr.empty() || c.addr == addr) && (oldest == nullptr || c.since < oldest->since))
        oldest = &c;
    if (oldest != nullptr) close_receiving(*oldest, "too many connections are still sending their request");
  }

  void close_receiving(Conn& c, const char* why) {
    c.receiving = false;
    std::string addr;
    int port = 0;
    // The descriptor must still be this connection's before it is shut.
    if (!our_peer(c.fd, addr, port) || addr != c.addr || port != c.port) return;
    ::shutdown(c.fd, SHUT_RDWR);
    std::fprintf(stderr, "[varnix] closed a connection from %s: %s\n", c.addr.c_str(), why);
  }

  void watch() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      std::lock_guard lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      for (auto& [key, c] : conns_)
        if (c.receiving && now - c.since > kReceiveDeadline)
          close_receiving(c, "the request did not arrive within the time allowed");
    }
  }

  std::atomic<int> port_{0};
  std::once_flag started_;
  std::mutex mu_;
  std::unordered_map<std::string, Conn> conns_;
};

// The pool behind the HTTP server: a thread per connection being served, up
// to `limit` threads, started only when no idle thread is waiting. Beyond the
// limit connections wait in line, and the connection watch frees a thread
// held by a slow sender for them.
class ConnectionPool : public httplib::TaskQueue {
 public:
  ConnectionPool(size_t limit, std::function<void(bool)> on_accept)
      : limit_(limit), on_accept_(std::move(on_accept)) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    // The watch learns of the connection before any thread may serve it: a
    // request read and answered at once must find its connection known, or
    // the watch, finding it later, would take it for one still sending and
    // close it at the receive deadline while its answer is generated.
    // Connections are queued only from the listening thread, so whether
    // this one will find every thread busy is known before it is queued.
    bool saturated = false;
    {
      std::lock_guard lock(mu_);
      saturated = idle_ < jobs_.size() + 1 && threads_.size() >= limit_;
    }
    if (on_accept_) on_accept_(saturated);
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
      if (idle_ < jobs_.size() && threads_.size() < limit_) threads_.emplace_back([this] { run(); });
    }
    cv_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  const size_t limit_;
  const std::function<void(bool)> on_accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// The listening socket reuses an address left in TIME_WAIT, but never shares
// a port with another listener (the library's default sets SO_REUSEPORT, with
// which a second server on the same port silently takes half the traffic).
void listen_socket_options(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Whether a socket address is the given textual address and port.
bool same_endpoint(const sockaddr_storage& a, const std::string& addr, int port) {
  std::string text;
  int p = -1;
  return endpoint_of(a, text, p) && p == port && text == addr;
}

// The least a request can have taken on the wire: its request line, each
// header as "Name: value" with its line end, the blank line and the body.
// The HTTP layer's own entries (the endpoints it notes as headers) were
// never sent.
uint64_t request_bytes_at_least(const httplib::Request& req) {
  uint64_t n = req.method.size() + 1 + req.target.size() + 1 + req.version.size() + 2 + 2 + req.body.size();
  for (const auto& [name, value] : req.headers)
    if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT")
      n += name.size() + 2 + value.size() + 2;
  return n;
}

// The shortest request line and blank line a next request could be.
constexpr uint64_t kShortestRequest = 18;
constexpr auto kReadAheadCloseDelay = std::chrono::milliseconds(200);

// Tells pipelined requests: the HTTP layer reads ahead, and a request sent
// before the answer to the one before it is read with it and then dropped.
// The kernel counts the bytes a connection received; when more arrived
// than the requests served so far can have taken, another request came
// along, and the answer says the connection closes after it, so the
// client sends that request again on a new one rather than waiting for an
// answer that never comes.
class PipelineWatch {
 public:
  static PipelineWatch& instance() {
    static PipelineWatch* w = new PipelineWatch();  // outlives the pool threads
    return *w;
  }

  // The connection's socket when a request came with this one, else -1.
  int read_ahead(const httplib::Request& req) {
    const int fd = connection_socket(req.remote_addr, req.remote_port, req.local_addr, req.local_port);
    const std::optional<uint64_t> received = tcp_bytes_received(fd);
    if (!received) return -1;
    const std::string key = req.remote_addr + "|" + std::to_string(req.remote_port);
    std::lock_guard lock(mu_);
    // A port reused by a new connection starts from what it received.
    uint64_t& consumed = consumed_[key];
    if (consumed > *received) consumed = 0;
    if (*received >= consumed + request_bytes_at_least(req) + kShortestRequest) return fd;
    // Everything received belongs to the requests served: the next
    // request's bytes start here.
    consumed = *received;
    if (consumed_.size() > kRemembered) consumed_.clear();
    return -1;
  }

 private:
  static constexpr size_t kRemembered = 4096;
  std::mutex mu_;
  std::unordered_map<std::string, uint64_t> consumed_;
};

// Says the connection closes after this answer. The HTTP layer already
// says so when the request asked for it, and the header is written once.
void announce_close(const httplib::Request& req, httplib::Response& res) {
  if (req.get_header_value("Connection") != "close" && !res.has_header("Connection"))
    res.set_header("Connection", "close");
}

void install_guard(httplib::Server& server, const std::string& bind_host) {
  server.set_pre_routing_handler([bind_host](const httplib::Request& req, httplib::Response& res) {
    const std::string length = req.get_header_value("Content-Length");
    const bool has_body = (!length.empty() && length.find_first_not_of('0') != std::string::npos) ||
                          req.has_header("Transfer-Encoding");
    // A request without a body has arrived whole; one with a body has when
    // its handler runs (note_request_received).
    if (!has_body) note_request_received(req);
    GuardVerdict v = check_request(bind_host, req.method, req.get_header_value("Host"), req.has_header("Host"),
                                   req.get_header_value("Origin"), req.has_header("Origin"),
                                   req.get_header_value("Content-Type"), has_body);
    // Two lengths would let this server and a proxy in front of it read
    // different bodies from the same bytes.
    if (v.status == 0 && req.get_header_value_count("Content-Length") > 1)
      v = {400, "the request has more than one Content-Length header"};
    if (v.status == 0) {
      std::vector<std::string> names;
      for (const auto& [name, value] : req.headers) names.push_back(name);
      v = check_header_names(names);
    }
    if (v.status == 0)
      v = check_length_given(req.method, req.has_header("Content-Length"), req.has_header("Transfer-Encoding"));
    if (v.status == 0)
      v = check_body_size(req.get_header_value("Content-Length"), req.has_header("Transfer-Encoding"), kMaxBody);
    if (v.status == 0) return httplib::Server::HandlerResponse::Unhandled;
    std::fprintf(stderr, "[varnix] refused %s %s: %s\n", req.method.c_str(), req.path.c_str(), v.message.c_str());
    res.status = v.status;
    // The body was not read; the connection cannot carry another request.
    announce_close(req, res);
    res.set_content(api_error_json(v.message, error_type_for(v.status)), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });
}

// The message of an error the HTTP layer answers by itself, before any
// route runs (a route's own errors carry their body).
std::string http_error_message(int status) {
  switch (status) {
    case 400:
      return "the request could not be read as HTTP: a malformed or incomplete request line or header, a header "
             "that is too long, a body without a Content-Length, or a request that did not arrive in time";
    case 404: return "no such route on this server; chat completions are at POST /v1/chat/completions";
    case 405: return "this route does not take that method";
    case 408: return "the request did not arrive within the time allowed";
    case 411: return "a request with a body needs a Content-Length header";
    case 413: return "the request body is too large";
    case 414: return "the request line is too long";
    case 416: return "the requested range cannot be served";
    case 431: return "the request's headers are too large";
    default: return fmt::format("the request failed with HTTP status {}", status);
  }
}

}  // namespace

void configure_http_server(httplib::Server& server, const std::string& bind_host, time_t read_timeout_seconds) {
  server.set_payload_max_length(kMaxBody);
  server.set_read_timeout(read_timeout_seconds, 0);
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_write_timeout(kWriteDeadlineSeconds, 0);
  install_guard(server, bind_host);
  // After an answer that is not streamed, a kept-alive connection waits for
  // its next request: the receive deadline counts from here. A streamed
  // answer restarts it when its stream ends (note_answer_sent). A request
  // that came with this one is answered by closing after this answer.
  server.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (const int fd = PipelineWatch::instance().read_ahead(req); fd >= 0) {
      std::fprintf(stderr, "[varnix] a request was sent before the answer to the one before it; the connection "
                           "closes after this answer\n");
      announce_close(req, res);
      // Once a whole answer has been written, nothing more is read from the
      // connection: the HTTP layer finds it ended instead of waiting for a
      // request it already took and dropped. (It checks the connection
      // right after this handler, so the reading side ends a moment later;
      // a streamed answer, which checks it all along, keeps it.)
      if (!res.get_header_value("Content-Type").starts_with("text/event-stream"))
        std::thread([fd, peer = req.remote_addr, port = req.remote_port] {
          std::this_thread::sleep_for(kReadAheadCloseDelay);
          sockaddr_storage a{};
          socklen_t len = sizeof a;
          // The descriptor must still be this connection's.
          if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && same_endpoint(a, peer, port))
            ::shutdown(fd, SHUT_RD);
        }).detach();
    }
    if (!res.get_header_value("Content-Type").starts_with("text/event-stream"))
      note_answer_sent(req.remote_addr, req.remote_port);
  });
  // The HTTP layer's own refusals (no route, a request it could not read)
  // come in the same error shape as the routes' refusals, so clients show
  // why. A request it could not read may have left bytes unread: the
  // connection cannot carry another one.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req,
                                                                   httplib::Response& res) {
    if (!res.body.empty() || res.status < 400) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status != 404 && res.status != 405) announce_close(req, res);
    res.set_content(api_error_json(http_error_message(res.status), error_type_for(res.status)), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
}

httplib::TaskQueue* new_connection_pool(size_t limit, std::function<void(bool saturated)> on_accept) {
  return new ConnectionPool(limit, std::move(on_accept));
}

void note_request_received(const httplib::Request& req) {
  ConnectionWatch::instance().set_receiving(req.remote_addr, req.remote_port, false);
}

void note_answer_sent(const std::string& remote_addr, int remote_port) {
  ConnectionWatch::instance().set_receiving(remote_addr, remote_port, true);
}

int connection_socket(const std::string& remote_addr, int remote_port, const std::string& local_addr,
                      int local_port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd < 0 || fd == ::dirfd(dir)) continue;
    sockaddr_storage peer{}, self{};
    socklen_t peer_len = sizeof peer, self_len = sizeof self;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&self), &self_len) != 0) continue;
    if (same_endpoint(peer, remote_addr, remote_port) && same_endpoint(self, local_addr, local_port)) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool peer_has_closed(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  if ((p.revents & POLLIN) == 0) return false;
  // Readable: either the next pipelined request or the end of the stream.
  char c = 0;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

namespace {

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
  // JSON-mode and tool-choice sampling, and speculative greedy decoding; the
  // gate reads calls as the answer's reporting does.
  install_decoders([](const std::string& text) {
    std::vector<std::string> names;
    for (const ToolCall& call : extract_tool_calls(text)) names.push_back(call.name);
    return names;
  });
  InferenceWorker& worker = InferenceWorker::instance();
  std::printf("varnix-server binding %s:%d (model loading in background)\n", config.host.c_str(), config.port);
  std::fflush(stdout);

  httplib::Server server;
  server.new_task_queue = [] {
    return new_connection_pool(kHttpThreads, [](bool saturated) { ConnectionWatch::instance().on_accept(saturated); });
  };
  server.set_socket_options(listen_socket_options);
  configure_http_server(server, config.host, kReadTimeoutSeconds);
  ConnectionWatch::instance().start(config.port);
  register_status_routes(server, worker.state);
  register_instances_route(server);
  register_reload_routes(server);
  register_models_route(server, worker.state);
  register_chat_route(server, worker.state);
  if (embeddings_enabled(std::getenv("VNXM_EMBEDDINGS"))) register_embeddings_route(server, worker.state);
  // The model loads only once the port is ours: a server that cannot bind
  // leaves at once, with no loading thread still using what the exit tears
  // down.
  if (!server.bind_to_port(config.host, config.port))
    throw std::runtime_error(fmt::format("failed to bind {}:{}", config.host, config.port));
  std::thread([&worker, model = config.model] { worker.start(model); }).detach();
  if (!server.listen_after_bind())
    throw std::runtime_error(fmt::format("failed to listen on {}:{}", config.host, config.port));
}

}  // namespace vnxp
