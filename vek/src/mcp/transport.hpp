#pragma once

// The two ways to reach an MCP server: a child process spoken to over its
// standard input and output, and an HTTP endpoint (Streamable HTTP).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "http/client.hpp"
#include "mcp/protocol.hpp"

namespace vek::mcp {

// How long a protocol request (listing, test) may take.
inline constexpr std::chrono::seconds kRequestLimit{30};
// How long a server may take to answer the handshake when it starts, unless
// its entry sets `startup_timeout_secs`: a server that does not answer in
// time is stopped and named, and the session goes on without it.
inline constexpr std::chrono::seconds kHandshakeLimit{10};

// The handshake limit of one server.
std::chrono::milliseconds handshake_limit(const McpServerConfig& config);

// Ends the process group of every MCP server this process started and has
// not reaped yet. Async-signal-safe: it runs from the exit paths (normal
// exit, SIGTERM, SIGHUP, the second Ctrl-C) so that no server and none of
// its children outlive the agent.
void end_all_server_groups() noexcept;
// The process groups of running MCP servers (for tests).
size_t tracked_server_groups();

// What a request ended with, beside its reply: whether the limit ran out
// (the server was then stopped) or the server went away.
struct RequestFate {
  bool timed_out = false;
  bool server_gone = false;
  // Progress notifications the server sent for the request (a request whose
  // params carry `_meta.progressToken`).
  int progress = 0;
  // Set by the caller: a stop request ends the wait at once. The server is
  // told with `notifications/cancelled` naming the request's id and keeps
  // running; its late reply is passed over.
  std::stop_token stop;
  bool cancelled = false;
};

// What a request the caller stopped gives.
inline constexpr std::string_view kCancelled = "MCP request cancelled: the user interrupted it";

// Puts a progress token into a request's params, so that a long-running
// tool reports its progress while the call waits.
Json with_progress_token(Json params, std::string_view token);

class Transport {
 public:
  virtual ~Transport() = default;
  // The handshake, bounded by `limit`.
  virtual std::expected<void, std::string> initialize(std::chrono::milliseconds limit) = 0;
  // One request and its reply, bounded by `limit`.
  virtual std::expected<Json, std::string> send_request(std::string_view method, const Json& params,
                                                        std::chrono::milliseconds limit, RequestFate* fate = nullptr) = 0;
  // Takes and clears the server's "tool list changed" announcement.
  virtual bool take_tools_changed() = 0;
  virtual bool is_stdio() const = 0;
};

// A server run as a child process in a process group of its own. Messages
// go out as newline-delimited JSON; replies are read as newline-delimited
// JSON or as Content-Length frames, whichever the server writes. Dropping
// the client ends the server: its input is closed, its group is sent
// SIGTERM and, when it lingers, SIGKILL, and the process is reaped.
class StdioClient final : public Transport {
 public:
  static std::expected<std::unique_ptr<StdioClient>, std::string> spawn(const McpServerConfig& config);
  ~StdioClient() override;

  std::expected<void, std::string> initialize(std::chrono::milliseconds limit) override;
  std::expected<Json, std::string> send_request(std::string_view method, const Json& params,
                                                std::chrono::milliseconds limit, RequestFate* fate = nullptr) override;
  bool take_tools_changed() override { return tools_changed_.exchange(false); }
  bool is_stdio() const override { return true; }

  std::expected<void, std::string> write_msg(const Json& message, std::chrono::steady_clock::time_point deadline);
  pid_t pid() const { return pid_; }
  const std::string& negotiated_version() const { return version_; }

 private:
  StdioClient() = default;
  // The next whole message, or why none came before the deadline.
  std::expected<Json, std::string> read_msg(std::chrono::steady_clock::time_point deadline, bool* timed_out);
  std::expected<std::string, std::string> read_line(std::chrono::steady_clock::time_point deadline, bool* timed_out);
  std::expected<void, std::string> fill(std::chrono::steady_clock::time_point deadline, bool* timed_out);
  void answer_server_request(const Json& message, std::chrono::steady_clock::time_point deadline);
  // Tells the server that the request `id` is no longer awaited.
  void send_cancelled(int32_t id);
  // Ends the process group and reaps the server (once).
  void stop(bool gently);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::mutex io_;
  std::atomic<int32_t> next_id_{1};
  std::atomic<bool> tools_changed_{false};
  std::string version_;
  bool reaped_ = false;
  // The stop of the request being waited for (under io_).
  std::stop_token stop_;
};

// A server reached over HTTP. Every message is one POST to the url with
// `Accept: application/json, text/event-stream`; the reply is one JSON
// object or an event stream read until the reply of the request's id. The
// session id the server hands out at the handshake is sent back with every
// later request.
class HttpClient final : public Transport {
 public:
  static std::expected<std::unique_ptr<HttpClient>, std::string> connect(const McpServerConfig& config);
  ~HttpClient() override;

  std::expected<void, std::string> initialize(std::chrono::milliseconds limit) override;
  std::expected<Json, std::string> send_request(std::string_view method, const Json& params,
                                                std::chrono::milliseconds limit, RequestFate* fate = nullptr) override;
  bool take_tools_changed() override { return tools_changed_.exchange(false); }
  bool is_stdio() const override { return false; }

  const std::optional<std::string>& session_id() const { return session_id_; }

 private:
  HttpClient() = default;
  std::expected<http::Response, std::string> post(const Json& body, std::chrono::milliseconds limit,
                                                  std::string_view what, bool* timed_out = nullptr,
                                                  std::stop_token stop = {}, bool* cancelled = nullptr);
  http::Headers headers() const;

  std::string url_;
  http::Headers auth_;
  std::optional<std::string> session_id_;
  std::string version_;
  std::atomic<int32_t> next_id_{1};
  std::atomic<bool> tools_changed_{false};
};

// Connects and shakes hands within the server's handshake limit.
std::expected<std::unique_ptr<Transport>, std::string> start_transport(const McpServerConfig& config);

}  // namespace vek::mcp
