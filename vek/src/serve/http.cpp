// The HTTP transport: the envelope on POST /rpc, the event stream on GET
// /events, the file endpoints and the model-API-compatible /v1 endpoints.
#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "catalog/catalog.hpp"
#include "http/client.hpp"
#include "local/settings.hpp"
#include "serve/core.hpp"
#include "serve/files.hpp"
#include "serve/gate.hpp"
#include "serve/serve.hpp"
#include "util/channel.hpp"
#include "util/env.hpp"
#include "util/stdio_stream.hpp"

namespace vek::serve {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr size_t kMaxBody = 2u << 20;
// Workers of the HTTP server. A request reaches a worker only once it has
// wholly arrived, and its answer is written by the gate (see GatedServer),
// so a worker is held for long only by an event stream or a turn (a
// streamed or whole /v1 answer). Each has its own cap, and together they
// leave most of the pool to /rpc, ping, interrupts and the file endpoints.
constexpr size_t kEventStreams = 32;
constexpr size_t kWorkers = 96;
static_assert(kEventStreams + kMaxTurns <= kWorkers / 2);
constexpr auto kKeepAlive = 15s;
// The longest wait for a request's header block, and for the whole
// request; the longest an answer may take to be written.
constexpr auto kHeaderDeadline = 10s;
constexpr auto kRequestDeadline = 30s;
constexpr auto kAnswerDeadline = 30s;
constexpr auto kBodyDeadline = kRequestDeadline;

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

struct Settings {
  std::string bind_host;
  uint16_t port = 0;
  std::string token;
  // Further Host names accepted: with a token and a bind beyond loopback,
  // the bound address's own names (for a wildcard bind, every address of
  // the machine's interfaces and its host name), lower case.
  std::set<std::string> names;
};

std::atomic<size_t> open_event_streams{0};

// Holds one place among the open event streams for as long as one lasts.
struct EventStreamSlot {
  bool ok;
  EventStreamSlot() : ok(open_event_streams.fetch_add(1) < kEventStreams) {
    if (!ok) open_event_streams.fetch_sub(1);
  }
  EventStreamSlot(const EventStreamSlot&) = delete;
  ~EventStreamSlot() {
    if (ok) open_event_streams.fetch_sub(1);
  }
};

void send_error(httplib::Response& res, int status, std::string_view message, std::string_view type) {
  res.status = status;
  res.set_content(dump({{"error", {{"message", message}, {"type", type}}}}), "application/json");
}

// A member of a request that cannot be used: its name and why.
struct MemberFault {
  std::string param;
  std::string message;
};

// The refusal of a /v1 request for one member, in the error shape of the
// endpoint's own API (OpenAI's, or Anthropic's for /v1/messages).
void refuse_member(httplib::Response& res, const MemberFault& f, bool anthropic = false) {
  res.status = 400;
  if (anthropic)
    res.set_content(dump({{"error", {{"message", f.message}, {"type", "invalid_request_error"}}}, {"type", "error"}}),
                    "application/json");
  else
    res.set_content(dump({{"error", {{"code", nullptr}, {"message", f.message}, {"param", f.param}, {"type", "invalid_request_error"}}}}),
                    "application/json");
}

// The members every chat-style request may carry: "model" a string and
// "stream" a boolean (null counts as absent), and the conversation member
// (`list`) not empty.
std::optional<MemberFault> common_fault(const json& body, const char* list) {
  if (auto m = body.find("model"); m != body.end() && !m->is_null() && !m->is_string())
    return MemberFault{"model", "model: invalid type, expected a string"};
  if (auto st = body.find("stream"); st != body.end() && !st->is_null() && !st->is_boolean())
    return MemberFault{"stream", "stream: invalid type, expected a boolean"};
  if (auto l = body.find(list);
      l != body.end() && ((l->is_array() && l->empty()) || (l->is_string() && l->get_ref<const std::string&>().empty())))
    return MemberFault{list, std::string(list) + ": must hold at least one message"};
  return std::nullopt;
}

// The host name of a Host header or an origin's authority, without port.
std::string host_only(std::string_view authority) {
  if (authority.starts_with("[")) {
    auto end = authority.find(']');
    return std::string(authority.substr(0, end == std::string_view::npos ? authority.size() : end + 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

bool host_allowed(const Settings& s, std::string_view host) {
  std::string name = host_only(host);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return is_loopback_name(name) || (!is_loopback_name(s.bind_host) && name == s.bind_host) || s.names.contains(name);
}

// The names a client beyond loopback may use for this server: the bound
// address, or for a wildcard bind every interface address (IPv6 ones in
// brackets, as a Host header writes them) and the machine's host name.
std::set<std::string> bound_names(const std::string& bind_host) {
  std::set<std::string> names;
  auto lower = [](std::string t) {
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  names.insert(lower(bind_host));
  if (bind_host != "0.0.0.0" && bind_host != "::" && bind_host != "[::]") return names;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (auto* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr) continue;
      char buf[INET6_ADDRSTRLEN] = {};
      if (a->ifa_addr->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
        names.insert(buf);
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
        names.insert("[" + lower(buf) + "]");
      }
    }
    ::freeifaddrs(list);
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) names.insert(lower(host));
  return names;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Refuses what a web page could send on a visitor's behalf (a rebound Host
// name, a foreign Origin) and, with a token set, requests without it.
httplib::Server::HandlerResponse guard(const Settings& s, const httplib::Request& req, httplib::Response& res) {
  if (req.has_header("Host") && !host_allowed(s, req.get_header_value("Host"))) {
    send_error(res, 403, "host not allowed", "permission_error");
    return httplib::Server::HandlerResponse::Handled;
  }
  if (req.has_header("Origin")) {
    std::string origin = req.get_header_value("Origin");
    std::string_view rest = origin;
    bool ok = false;
    for (std::string_view scheme : {"http://", "https://"})
      if (rest.starts_with(scheme)) ok = host_allowed(s, rest.substr(scheme.size()));
    if (!ok) {
      send_error(res, 403, "origin not allowed", "permission_error");
      return httplib::Server::HandlerResponse::Handled;
    }
  }
  if (!s.token.empty()) {
    std::string given;
    std::string auth = req.get_header_value("Authorization");
    if (auth.starts_with("Bearer ")) given = auth.substr(7);
    else if (req.has_header("x-api-key")) given = req.get_header_value("x-api-key");
    if (!constant_time_equal(given, s.token)) {
      send_error(res, 401, "missing or wrong bearer token", "authentication_error");
      return httplib::Server::HandlerResponse::Handled;
    }
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

bool json_content_type(const httplib::Request& req) {
  std::string ct = req.get_header_value("Content-Type");
  ct = ct.substr(0, ct.find(';'));
  while (!ct.empty() && ct.back() == ' ') ct.pop_back();
  for (auto& c : ct) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ct == "application/json" || (ct.starts_with("application/") && ct.ends_with("+json"));
}

// The JSON body, or a plain-text refusal already written to `res`. Deep
// nesting is refused before parsing, naming the limit.
std::optional<json> read_body(const httplib::Request& req, httplib::Response& res) {
  if (!json_content_type(req)) {
    res.status = 415;
    res.set_content("Expected request with `Content-Type: application/json`", "text/plain; charset=utf-8");
    return std::nullopt;
  }
  if (auto deep = nesting_fault(req.body)) {
    res.status = 400;
    res.set_content("Failed to parse the request body as JSON: " + *deep, "text/plain; charset=utf-8");
    return std::nullopt;
  }
  try {
    json value = json::parse(req.body);
    // A member given twice would be read as whichever copy a reader keeps.
    if (auto twice = duplicate_member(req.body)) {
      res.status = 422;
      res.set_content("Failed to deserialize the JSON body into the target type: " + *twice, "text/plain; charset=utf-8");
      return std::nullopt;
    }
    return value;
  } catch (const json::parse_error& e) {
    res.status = 400;
    res.set_content(std::string("Failed to parse the request body as JSON: ") + e.what(), "text/plain; charset=utf-8");
    return std::nullopt;
  }
}

void refuse_shape(httplib::Response& res, std::string_view why) {
  res.status = 422;
  res.set_content("Failed to deserialize the JSON body into the target type: " + std::string(why),
                  "text/plain; charset=utf-8");
}

// --- the envelope and the event stream

void rpc(const httplib::Request& req, httplib::Response& res) {
  auto body = read_body(req, res);
  if (!body) return;
  if (!body->is_object() || !body->contains("method")) return refuse_shape(res, "missing field `method`");
  if (!(*body)["method"].is_string()) return refuse_shape(res, "method: invalid type, expected a string");
  res.set_content(dispatch(*body, raw_big_id(req.body)), "application/json");
}

std::string frame(std::string_view event, std::string_view data) {
  std::string out;
  if (!event.empty()) out += "event: " + std::string(event) + "\n";
  return out + "data: " + std::string(data) + "\n\n";
}

void events(const httplib::Request&, httplib::Response& res) {
  auto slot = std::make_shared<EventStreamSlot>();
  if (!slot->ok) {
    res.set_header("Retry-After", "5");
    return send_error(res, 503, fmt::format("server busy: at most {} event streams are open at once; try again later",
                                            kEventStreams), "overloaded_error");
  }
  // Subscribed now: records sent from here on reach this client.
  auto next = std::make_shared<uint64_t>(core().events.subscribe());
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider("text/event-stream", [slot, next](size_t, httplib::DataSink& sink) {
    GatedServer::stream_answer();
    std::string hello = frame("hello", "vek serve ready");
    if (!sink.write(hello.data(), hello.size())) return false;
    auto last = std::chrono::steady_clock::now();
    while (sink.is_writable()) {
      if (auto text = core().events.next(*next, 1s)) {
        std::string f = frame("", *text);
        if (!sink.write(f.data(), f.size())) return false;
        last = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last >= kKeepAlive) {
        if (!sink.write(":\n\n", 3)) return false;
        last = std::chrono::steady_clock::now();
      }
    }
    return false;
  });
}

// --- the file endpoints

// The folder the file endpoints serve: VEK_SERVE_ROOT when set, read at
// every request, else the working folder. An empty value names no folder.
std::optional<std::filesystem::path> served_root(httplib::Response& res) {
  if (auto root = util::env::get("VEK_SERVE_ROOT")) {
    if (root->empty()) {
      send_error(res, 400, "cwd: No such file or directory", "invalid_request_error");
      return std::nullopt;
    }
    return std::filesystem::path(*root);
  }
  return core().config.workdir;
}

void file_read(const httplib::Request& req, httplib::Response& res) {
  auto root = served_root(res);
  if (!root) return;
  auto text = files::read(*root, req.get_param_value("path"));
  if (!text) return send_error(res, 400, text.error().message(), "invalid_request_error");
  json out = json::object();
  res.set_content(dump({{"content", *text}, {"path", req.get_param_value("path")}}), "application/json");
}

void file_list(const httplib::Request& req, httplib::Response& res) {
  auto root = served_root(res);
  if (!root) return;
  std::string dir = req.has_param("path") ? req.get_param_value("path") : req.get_param_value("dir");
  auto entries = files::list(*root, dir.empty() ? "." : dir);
  if (!entries) return send_error(res, 400, entries.error().message(), "invalid_request_error");
  json list = json::array();
  for (const auto& e : *entries) list.push_back({{"is_dir", e.is_dir}, {"name", e.name}});
  res.set_content(dump({{"entries", list}, {"path", dir}}), "application/json");
}

void file_write(const httplib::Request& req, httplib::Response& res) {
  auto body = read_body(req, res);
  if (!body) return;
  if (!body->is_object() || !body->contains("path") || !(*body)["path"].is_string())
    return refuse_shape(res, "missing field `path`");
  if (!body->contains("content") || !(*body)["content"].is_string())
    return refuse_shape(res, "missing field `content`");
  bool overwrite = false;
  if (auto it = body->find("overwrite"); it != body->end() && !it->is_null()) {
    if (!it->is_boolean()) return refuse_shape(res, "overwrite: invalid type, expected a boolean");
    overwrite = it->get<bool>();
  }
  auto root = served_root(res);
  if (!root) return;
  auto path = (*body)["path"].get<std::string>();
  auto written = files::write(*root, path, (*body)["content"].get<std::string>(), overwrite);
  if (!written) return send_error(res, 400, written.error().message(), "invalid_request_error");
  res.set_content(dump({{"ok", true}, {"path", path}}), "application/json");
}

// --- the turn behind every /v1 chat-style endpoint

struct OaiEvent {
  enum Kind { Delta, Done, Error } kind;
  std::string text;
  uint64_t input = 0, output = 0;
};
using OaiChannel = util::Channel<OaiEvent>;

// The plain text of one message's content: a string, or the string "text"
// members of an array's parts joined with line feeds.
std::string content_text(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& part : content) {
    if (!part.is_object() || !part.contains("text") || !part["text"].is_string()) continue;
    if (!first) out += "\n";
    out += part["text"].get<std::string>();
    first = false;
  }
  return out;
}

// A message list read from a request; a fault names the offending member.
std::optional<std::vector<TurnMessage>> read_messages(const json& list, std::string& fault) {
  if (!list.is_array()) {
    fault = "messages: invalid type, expected a sequence";
    return std::nullopt;
  }
  std::vector<TurnMessage> out;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& m = list[i];
    if (m.is_array() && !m.empty() && m[0].is_string()) {
      out.push_back({m[0].get<std::string>(), m.size() > 1 ? content_text(m[1]) : ""});
    } else if (m.is_object() && m.contains("role") && m["role"].is_string()) {
      out.push_back({m["role"].get<std::string>(), m.contains("content") ? content_text(m["content"]) : ""});
    } else {
      fault = "messages[" + std::to_string(i) + "]: missing field `role`";
      return std::nullopt;
    }
  }
  return out;
}

// Starts the turn on its own thread; its events arrive on the returned
// channel, which ends after exactly one Done or Error of the turn itself.
// `stop` ends the turn early (the client went away). Nothing when kMaxTurns
// turns already run (or no thread can be started).
std::optional<OaiChannel::Receiver> start_turn(std::vector<TurnMessage> messages, std::optional<uint32_t> cap,
                                               std::shared_ptr<std::stop_source> stop) {
  auto slot = std::make_unique<TurnSlot>();
  if (!slot->ok()) return std::nullopt;
  auto [tx, rx] = OaiChannel::make();
  try {
    std::thread([tx = std::move(tx), messages = std::move(messages), cap, stop, slot = std::move(slot)]() mutable {
      uint64_t in = 0, out = 0;
      TurnSink sink{
          [&](std::string_view t) { tx.send({OaiEvent::Delta, std::string(t)}); },
          [&](uint64_t i, uint64_t o) { in = i, out = o; },
          [&](std::string_view m) { tx.send({OaiEvent::Error, std::string(m)}); },
      };
      auto outcome = run_turn(messages, cap, sink, stop->get_token());
      if (outcome) tx.send({OaiEvent::Done, {}, in, out});
      else tx.send({OaiEvent::Error, outcome.error().display()});
      tx.close();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return std::move(rx);
}

void send_busy(httplib::Response& res) {
  res.set_header("Retry-After", "5");
  send_error(res, 503, busy_text(), "overloaded_error");
}

// The descriptor of the request's own connection, found by its two
// addresses among the process's sockets (the framework does not hand it
// out); -1 when not found.
int connection_fd(const httplib::Request& req) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  while (auto* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(d)) continue;
    sockaddr_storage peer{}, self{};
    socklen_t pl = sizeof peer, sl = sizeof self;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&self), &sl) != 0) continue;
    auto text_port = [](const sockaddr_storage& a, std::string& text) -> int {
      char buf[INET6_ADDRSTRLEN] = {};
      if (a.ss_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&a);
        ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        text = buf;
        return ntohs(in->sin_port);
      }
      if (a.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
        text = buf;
        return ntohs(in6->sin6_port);
      }
      return -1;
    };
    std::string peer_text, self_text;
    if (text_port(peer, peer_text) == req.remote_port && peer_text == req.remote_addr &&
        text_port(self, self_text) == req.local_port) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(d);
  return found;
}

// True once the client has closed its side or the connection broke.
bool peer_gone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Chooses the frames of one chat-style stream.
struct Framer {
  std::function<std::string()> start;
  std::function<std::string(std::string_view)> delta;
  std::function<std::string(uint64_t, uint64_t)> done;
  std::function<std::string(std::string_view)> error;
};

// The streamed answer; the turn is stopped as soon as the client is gone.
void stream_turn(const httplib::Request& req, httplib::Response& res, std::vector<TurnMessage> messages, std::optional<uint32_t> cap,
                 Framer framer) {
  auto stop = std::make_shared<std::stop_source>();
  auto started = start_turn(std::move(messages), cap, stop);
  if (!started) return send_busy(res);
  auto rx = std::make_shared<OaiChannel::Receiver>(std::move(*started));
  const int fd = connection_fd(req);
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream",
      [stop, rx, framer, fd](size_t, httplib::DataSink& sink) {
        GatedServer::stream_answer();
        auto put = [&](const std::string& text) { return text.empty() || sink.write(text.data(), text.size()); };
        if (framer.start && !put(framer.start())) return stop->request_stop(), false;
        auto last = std::chrono::steady_clock::now();
        for (;;) {
          if (!sink.is_writable() || peer_gone(fd)) return stop->request_stop(), false;
          auto ev = rx->recv_for(1s);
          if (!ev) {
            if (rx->finished()) break;
            if (std::chrono::steady_clock::now() - last >= kKeepAlive) {
              if (!put(":\n\n")) return stop->request_stop(), false;
              last = std::chrono::steady_clock::now();
            }
            continue;
          }
          std::string text = ev->kind == OaiEvent::Delta  ? framer.delta(ev->text)
                             : ev->kind == OaiEvent::Done ? framer.done(ev->input, ev->output)
                                                          : framer.error(ev->text);
          if (!put(text)) return stop->request_stop(), false;
          last = std::chrono::steady_clock::now();
        }
        sink.done();
        return true;
      },
      [stop](bool) { stop->request_stop(); });
}

// The whole answer of a non-streamed request: the text and the counts, or
// the first error.
struct Collected {
  std::string text;
  uint64_t input = 0, output = 0;
  std::optional<std::string> error;
};

// The turn is stopped when the client goes away before the answer; that
// is checked at every event and every half second without one. Nothing
// (and a busy answer in `res`) when no turn can start now.
std::optional<Collected> collect(const httplib::Request& req, httplib::Response& res, std::vector<TurnMessage> messages,
                                 std::optional<uint32_t> cap) {
  auto stop = std::make_shared<std::stop_source>();
  auto started = start_turn(std::move(messages), cap, stop);
  if (!started) {
    send_busy(res);
    return std::nullopt;
  }
  auto& rx = *started;
  const int fd = connection_fd(req);
  Collected c;
  for (;;) {
    auto ev = rx.recv_for(500ms);
    if (peer_gone(fd)) {
      stop->request_stop();
      c.error = "the client went away";
      break;
    }
    if (!ev) {
      if (rx.finished()) break;
      continue;
    }
    if (ev->kind == OaiEvent::Delta) c.text += ev->text;
    else if (ev->kind == OaiEvent::Done) c.input = ev->input, c.output = ev->output;
    else {
      // The answer is decided; the rest of the turn would go unheard.
      c.error = ev->text;
      stop->request_stop();
      break;
    }
  }
  return c;
}

std::string hex_id(std::string_view prefix) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count();
  return fmt::format("{}{:x}", prefix, ns < 0 ? 0 : ns);
}

int64_t now_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

std::string reported_model(const json& body) {
  std::string m = body.is_object() && body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>() : "";
  return m.empty() ? "vek" : m;
}

bool stream_flag(const json& body) { return body.contains("stream") && body["stream"].is_boolean() && body["stream"].get<bool>(); }

// --- /v1/chat/completions

json chunk_json(const std::string& id, const std::string& model, json delta, const char* finish) {
  return {{"choices", json::array({{{"delta", std::move(delta)}, {"finish_reason", finish ? json(finish) : json()}, {"index", 0}}})},
          {"created", now_seconds()}, {"id", id}, {"model", model}, {"object", "chat.completion.chunk"}};
}

void chat_completions(const httplib::Request& req, httplib::Response& res) {
  auto body = read_body(req, res);
  if (!body) return;
  if (!body->is_object() || !body->contains("messages")) return refuse_shape(res, "missing field `messages`");
  std::string fault;
  auto messages = read_messages((*body)["messages"], fault);
  if (!messages) return refuse_shape(res, fault);
  if (auto f = common_fault(*body, "messages")) return refuse_member(res, *f);
  const std::string id = hex_id("chatcmpl-"), model = reported_model(*body);
  if (stream_flag(*body)) {
    // `stream_options.include_usage` asks for one more chunk before the end:
    // no choices, the turn's counts.
    bool usage_chunk = false;
    if (auto so = body->find("stream_options"); so != body->end() && so->is_object())
      if (auto iu = so->find("include_usage"); iu != so->end() && iu->is_boolean()) usage_chunk = iu->get<bool>();
    Framer f;
    f.start = [=] { return frame("", dump(chunk_json(id, model, {{"role", "assistant"}}, nullptr))); };
    f.delta = [=](std::string_view t) { return frame("", dump(chunk_json(id, model, {{"content", t}}, nullptr))); };
    f.done = [=](uint64_t in, uint64_t out) {
      std::string text = frame("", dump(chunk_json(id, model, json::object(), "stop")));
      if (usage_chunk) {
        json last = chunk_json(id, model, json::object(), nullptr);
        last["choices"] = json::array();
        last["usage"] = {{"completion_tokens", out}, {"prompt_tokens", in}, {"total_tokens", in + out}};
        text += frame("", dump(last));
      }
      return text + frame("", "[DONE]");
    };
    f.error = [](std::string_view m) { return frame("", dump({{"error", {{"message", m}}}})); };
    return stream_turn(req, res, std::move(*messages), std::nullopt, f);
  }
  auto got = collect(req, res, std::move(*messages), std::nullopt);
  if (!got) return;
  auto& c = *got;
  if (c.error) return send_error(res, 500, *c.error, "server_error");
  json message = {{"content", c.text}, {"role", "assistant"}};
  res.set_content(dump({{"choices", json::array({{{"finish_reason", "stop"}, {"index", 0}, {"message", message}}})},
                        {"created", now_seconds()}, {"id", id}, {"model", model}, {"object", "chat.completion"},
                        {"usage", {{"completion_tokens", c.output}, {"prompt_tokens", c.input}, {"total_tokens", c.input + c.output}}}}),
                  "application/json");
}

// --- /v1/messages

// `with_text`: the content holds the one text block; a stream's opening
// message has none, since content_block_start adds it (a client that
// gathers the stream would otherwise hold two blocks).
json message_json(const std::string& id, const std::string& model, std::string_view text, uint64_t in, uint64_t out,
                  bool with_text = true) {
  json content = with_text ? json::array({{{"text", text}, {"type", "text"}}}) : json::array();
  return {{"content", content}, {"id", id}, {"model", model},
          {"role", "assistant"}, {"stop_reason", "end_turn"}, {"stop_sequence", nullptr}, {"type", "message"},
          {"usage", {{"input_tokens", in}, {"output_tokens", out}}}};
}

json anthropic_error(std::string_view message) {
  return {{"error", {{"message", message}, {"type", "api_error"}}}, {"type", "error"}};
}

void messages_endpoint(const httplib::Request& req, httplib::Response& res) {
  auto body = read_body(req, res);
  if (!body) return;
  if (!body->is_object() || !body->contains("messages")) return refuse_shape(res, "missing field `messages`");
  std::string fault;
  auto messages = read_messages((*body)["messages"], fault);
  if (!messages) return refuse_shape(res, fault);
  if (auto f = common_fault(*body, "messages")) return refuse_member(res, *f, true);
  std::optional<uint32_t> cap;
  if (body->contains("max_tokens")) {
    const auto& m = (*body)["max_tokens"];
    if (!m.is_number_unsigned() || m.get<uint64_t>() > 0xffffffffu)
      return refuse_shape(res, "max_tokens: invalid value, expected u32");
    if (m.get<uint64_t>() != 0) cap = static_cast<uint32_t>(m.get<uint64_t>());
  }
  // The top-level system text goes first, as the format means it.
  if (body->contains("system")) {
    std::string system = content_text((*body)["system"]);
    if (!system.empty()) messages->insert(messages->begin(), {"system", system});
  }
  const std::string id = hex_id("msg_"), model = reported_model(*body);
  if (stream_flag(*body)) {
    Framer f;
    f.start = [=] {
      return frame("message_start", dump({{"message", message_json(id, model, "", 0, 0, false)}, {"type", "message_start"}})) +
             frame("content_block_start", dump({{"content_block", {{"text", ""}, {"type", "text"}}}, {"index", 0},
                                                {"type", "content_block_start"}}));
    };
    f.delta = [](std::string_view t) {
      return frame("content_block_delta", dump({{"delta", {{"text", t}, {"type", "text_delta"}}}, {"index", 0},
                                                {"type", "content_block_delta"}}));
    };
    // The input count is known only at the end; it rides on message_delta,
    // whose counts the client's gathered message takes.
    f.done = [](uint64_t in, uint64_t out) {
      return frame("content_block_stop", dump({{"index", 0}, {"type", "content_block_stop"}})) +
             frame("message_delta", dump({{"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                          {"type", "message_delta"},
                                          {"usage", {{"input_tokens", in}, {"output_tokens", out}}}})) +
             frame("message_stop", dump({{"type", "message_stop"}}));
    };
    f.error = [](std::string_view m) { return frame("error", dump(anthropic_error(m))); };
    return stream_turn(req, res, std::move(*messages), cap, f);
  }
  auto got = collect(req, res, std::move(*messages), cap);
  if (!got) return;
  auto& c = *got;
  if (c.error) {
    res.status = 500;
    res.set_content(dump(anthropic_error(*c.error)), "application/json");
    return;
  }
  res.set_content(dump(message_json(id, model, c.text, c.input, c.output)), "application/json");
}

// --- /v1/responses

json output_text_part(std::string_view text) {
  return {{"annotations", json::array()}, {"text", text}, {"type", "output_text"}};
}

json output_message(const std::string& id, json content, const char* status) {
  return {{"content", std::move(content)}, {"id", id + "-0"}, {"role", "assistant"}, {"status", status}, {"type", "message"}};
}

json response_json(const std::string& id, const std::string& model, std::string_view text, uint64_t in, uint64_t out) {
  return {{"created_at", now_seconds()}, {"id", id}, {"model", model}, {"object", "response"},
          {"output", json::array({output_message(id, json::array({output_text_part(text)}), "completed")})},
          {"status", "completed"},
          {"usage", {{"input_tokens", in}, {"output_tokens", out}, {"total_tokens", in + out}}}};
}

// A named stream event whose payload repeats the name in "type", as the
// clients' stream helpers require, with its place in the stream.
std::string response_event(std::string_view name, json data, uint64_t& seq) {
  data["type"] = name;
  data["sequence_number"] = seq++;
  return frame(name, dump(data));
}

void responses_endpoint(const httplib::Request& req, httplib::Response& res) {
  auto body = read_body(req, res);
  if (!body) return;
  if (!body->is_object() || !body->contains("input")) return refuse_shape(res, "missing field `input`");
  const json& input = (*body)["input"];
  if (!input.is_string() && !input.is_array())
    return refuse_member(res, {"input", "input: invalid type, expected a string or an array of messages"});
  if (auto f = common_fault(*body, "input")) return refuse_member(res, *f);
  std::vector<TurnMessage> messages;
  if (input.is_string()) {
    messages.push_back({"user", input.get<std::string>()});
  } else {
    std::string fault;
    auto read = read_messages(input, fault);
    if (!read) return refuse_member(res, {"input", "input" + fault.substr(fault.find('['))});
    messages = std::move(*read);
  }
  const std::string id = hex_id("resp-"), model = reported_model(*body);
  if (stream_flag(*body)) {
    // The stream opens with the response, its message item and its text
    // part, so a client's helper has a snapshot to add the deltas to; it
    // closes them in turn and ends with the whole response.
    struct State {
      uint64_t seq = 0;
      std::string text;
    };
    auto st = std::make_shared<State>();
    const std::string item = id + "-0";
    Framer f;
    f.start = [=] {
      json created = response_json(id, model, "", 0, 0);
      created["status"] = "in_progress";
      created["output"] = json::array();
      created.erase("usage");
      std::string out = response_event("response.created", {{"response", created}}, st->seq);
      out += response_event("response.output_item.added",
                            {{"item", output_message(id, json::array(), "in_progress")}, {"output_index", 0}}, st->seq);
      out += response_event("response.content_part.added",
                            {{"content_index", 0}, {"item_id", item}, {"output_index", 0}, {"part", output_text_part("")}},
                            st->seq);
      return out;
    };
    f.delta = [=](std::string_view t) {
      st->text += t;
      return response_event("response.output_text.delta",
                            {{"content_index", 0}, {"delta", t}, {"item_id", item}, {"output_index", 0}}, st->seq);
    };
    f.done = [=](uint64_t in, uint64_t out) {
      json part = output_text_part(st->text);
      std::string text = response_event("response.output_text.done",
                                        {{"content_index", 0}, {"item_id", item}, {"output_index", 0}, {"text", st->text}},
                                        st->seq);
      text += response_event("response.content_part.done",
                             {{"content_index", 0}, {"item_id", item}, {"output_index", 0}, {"part", part}}, st->seq);
      text += response_event("response.output_item.done",
                             {{"item", output_message(id, json::array({part}), "completed")}, {"output_index", 0}}, st->seq);
      text += response_event("response.completed", {{"response", response_json(id, model, st->text, in, out)}}, st->seq);
      return text + frame("done", "[DONE]");
    };
    f.error = [](std::string_view m) { return frame("error", dump({{"error", {{"message", m}}}, {"type", "error"}})); };
    return stream_turn(req, res, std::move(messages), std::nullopt, f);
  }
  auto got = collect(req, res, std::move(messages), std::nullopt);
  if (!got) return;
  auto& c = *got;
  if (c.error) return send_error(res, 500, *c.error, "server_error");
  res.set_content(dump(response_json(id, model, c.text, c.input, c.output)), "application/json");
}

// --- /v1/models and /v1/embeddings

json model_obj(const catalog::ModelEntry& e) {
  return {{"available", e.available},
          {"capabilities", {{"images", e.supports_images}, {"reasoning", e.supports_reasoning}, {"tools", e.supports_tools}}},
          {"context_window", e.ctx_window}, {"created", 0}, {"id", e.model_id}, {"local", e.local}, {"object", "model"},
          {"owned_by", e.provider}};
}

// The configured model, which a client may name even when no catalog
// source lists it.
catalog::ModelEntry configured_entry() {
  const auto& p = core().config.config.provider;
  catalog::ModelEntry e;
  e.model_id = p.model;
  e.display_name = p.model;
  e.provider = p.default_;
  e.available = true;
  e.supports_tools = true;
  return e;
}

// The process-wide catalog in its order, then the configured model when
// the catalog does not hold it.
std::vector<catalog::ModelEntry> served_models() {
  std::vector<catalog::ModelEntry> out;
  // The catalog's "detect all models" entry is a picker's action, not a model.
  for (const auto& e : catalog::catalog())
    if (e.model_id != catalog::kDetectId) out.push_back(e);
  const auto& p = core().config.config.provider;
  if (!p.model.empty() && std::none_of(out.begin(), out.end(), [&](const auto& e) { return e.model_id == p.model; }))
    out.push_back(configured_entry());
  return out;
}

void models_list(const httplib::Request&, httplib::Response& res) {
  json data = json::array();
  for (const auto& e : served_models()) data.push_back(model_obj(e));
  res.set_content(dump({{"data", data}, {"object", "list"}}), "application/json");
}

void models_retrieve(const httplib::Request& req, httplib::Response& res) {
  std::string id = req.matches[1];
  for (const auto& e : served_models())
    if (e.model_id == id) return res.set_content(dump(model_obj(e)), "application/json");
  send_error(res, 404, "model '" + id + "' not found", "invalid_request_error");
}

void embeddings(const httplib::Request& req, httplib::Response& res) {
  auto body = read_body(req, res);
  if (!body) return;
  if (!body->is_object() || !body->contains("model"))
    return send_error(res, 400, "embeddings request requires `model`", "invalid_request_error");
  if (!body->contains("input"))
    return send_error(res, 400, "embeddings request requires `input`", "invalid_request_error");
  auto mlx = local::MlxSettings::resolve();
  const std::string base = fmt::format("http://{}:{}", mlx.host, mlx.port);
  httplib::Client client(mlx.host, mlx.port);
  client.set_connection_timeout(5s);
  client.set_read_timeout(300s);
  auto reply = client.Post("/v1/embeddings", dump(*body), "application/json");
  if (!reply)
    return send_error(res, 502, fmt::format("embeddings upstream unreachable at {}/v1/embeddings: {}", base,
                                            httplib::to_string(reply.error())), "server_error");
  if (auto deep = nesting_fault(reply->body))
    return send_error(res, 502, "embeddings upstream reply refused: " + *deep, "server_error");
  json value;
  try {
    value = json::parse(reply->body);
  } catch (const json::parse_error& e) {
    return send_error(res, 502, std::string("embeddings upstream returned non-JSON: ") + e.what(), "server_error");
  }
  if (reply->status < 200 || reply->status > 299)
    return send_error(res, 502, fmt::format("embeddings upstream {}: {}", vek::http::status_display(reply->status), dump(value)), "server_error");
  res.set_content(dump(value), "application/json");
}

using Handler = void (*)(const httplib::Request&, httplib::Response&);

// Reads a POST body itself, whatever its framing: a chunked body is cut
// off at kMaxBody (413) as a sized one is. The gate hands over whole
// bodies; one it passed on unread (its framing did not read) is still
// refused (408) when it arrives after kBodyDeadline.
httplib::Server::HandlerWithContentReader bounded(Handler handler) {
  return [handler](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    std::string body;
    bool too_large = false, too_slow = false;
    const auto deadline = std::chrono::steady_clock::now() + kBodyDeadline;
    const bool read = reader([&](const char* data, size_t size) {
      if (body.size() + size > kMaxBody) return !(too_large = true);
      if (std::chrono::steady_clock::now() > deadline) return !(too_slow = true);
      body.append(data, size);
      return true;
    });
    // A sized body over the limit is refused by the library itself (413).
    if (too_large || (!read && res.status == 413)) {
      // The rest of the body is never read: the connection ends here.
      res.set_header("Connection", "close");
      return send_error(res, 413, fmt::format("request body larger than {} bytes", kMaxBody), "invalid_request_error");
    }
    if (too_slow || !read) {
      res.set_header("Connection", "close");
      if (too_slow) return send_error(res, 408, "request body not received in time", "invalid_request_error");
      return send_error(res, 400, "request body could not be read", "invalid_request_error");
    }
    httplib::Request whole = req;
    whole.body = std::move(body);
    handler(whole, res);
  };
}

// SO_REUSEADDR only: a second server on the same port fails to bind
// instead of sharing the port (SO_REUSEPORT, the library's default).
void exclusive_socket_options(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

Result<void> run_http(const Options& options) {
  // The token is this process's alone: it leaves the environment at once
  // (and its text this process's memory), so no child inherits it.
  Settings s{options.host, options.port, util::env::take("VEK_SERVE_TOKEN").value_or(""), {}};
  if (auto ok = check_bind(options, s.token); !ok) return ok;
  if (!s.token.empty() && !is_loopback_name(options.host)) s.names = bound_names(options.host);

  // Requests reach the workers only once they have wholly arrived, and
  // answers are written by the gate, so slow or silent peers never hold them.
  GatedServer srv(GateLimits{.header_deadline = kHeaderDeadline, .request_deadline = kRequestDeadline,
                             .body_bytes = kMaxBody, .workers = kWorkers, .answer_deadline = kAnswerDeadline,
                             .read_timeout = kHeaderDeadline, .write_timeout = kAnswerDeadline});
  srv.set_socket_options(exclusive_socket_options);
  srv.set_payload_max_length(kMaxBody);
  srv.set_pre_routing_handler([s](const httplib::Request& req, httplib::Response& res) { return guard(s, req, res); });
  // Errors of the framework (404, 405, 413) carry an error body too.
  srv.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) send_error(res, res.status, std::string(vek::http::canonical_reason(res.status).value_or("error")), "invalid_request_error");
  });
  srv.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    send_error(res, 500, "internal error", "server_error");
  });

  srv.Post("/rpc", bounded(rpc));
  srv.Get("/events", events);
  srv.Get("/files/read", file_read);
  srv.Post("/files/write", bounded(file_write));
  srv.Get("/files/list", file_list);
  srv.Post("/v1/chat/completions", bounded(chat_completions));
  srv.Post("/v1/responses", bounded(responses_endpoint));
  srv.Post("/v1/messages", bounded(messages_endpoint));
  srv.Get("/v1/models", models_list);
  srv.Get(R"(/v1/models/([^/]+))", models_retrieve);
  srv.Post("/v1/embeddings", bounded(embeddings));

  // A known path asked with another method is answered 405.
  auto wrong_method = [](const httplib::Request&, httplib::Response& res) {
    send_error(res, 405, "method not allowed", "invalid_request_error");
  };
  for (const char* path : {"/rpc", "/files/write", "/v1/chat/completions", "/v1/responses", "/v1/messages",
                           "/v1/embeddings"})
    srv.Get(path, wrong_method);
  for (const char* path : {"/events", "/files/read", "/files/list", "/v1/models"}) srv.Post(path, wrong_method);

  int port = options.port;
  if (port == 0) {
    port = srv.bind_to_any_port(s.bind_host);
    if (port < 0) return Unexpected(Error::io_text(fmt::format("cannot bind {}", s.bind_host), errno));
  } else if (!srv.bind_to_port(s.bind_host, port)) {
    return Unexpected(Error::io_text(fmt::format("cannot bind {}:{}", s.bind_host, port), errno));
  }
  util::print_err(fmt::format("vek serve listening on http://{}:{}  (POST /rpc, GET /events)\n", s.bind_host, port));
  if (!srv.listen_after_bind()) return Unexpected(Error::io_text("the HTTP server stopped", errno));
  return {};
}

}  // namespace vek::serve
