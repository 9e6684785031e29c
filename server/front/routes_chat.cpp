#include <httplib.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "server/front/answer_complete.h"
#include "server/front/answer_stream.h"
#include "server/front/arithmetic.h"
#include "server/front/chat_request.h"
#include "server/front/chunk_writers.h"
#include "server/front/routes.h"
#include "server/json/json.h"

namespace vnxp {

namespace {

std::string error_body(const std::string& message) {
  return fmt::format("{{\"error\":\"{}\"}}", json_escape(message));
}

ChunkSink chunk_sink(httplib::DataSink& sink) {
  ChunkSink s;
  s.write = [&sink](const std::string& chunk) { return sink.write(chunk.data(), chunk.size()); };
  if (sink.is_writable) s.is_writable = [&sink] { return sink.is_writable(); };
  s.done = [&sink] { sink.done(); };
  return s;
}

void answer_failure(httplib::Response& res, const std::string& message) {
  std::fprintf(stderr, "[chat] %s\n", message.c_str());
  res.status = 500;
  res.set_content(error_body(message), "application/json");
}

void send_arithmetic(const ChatRequest& req, const ServerState& state, httplib::Response& res) {
  const std::string answer = *req.arithmetic;
  if (req.stream) {
    auto sent = std::make_shared<bool>(false);
    res.set_chunked_content_provider("text/event-stream", [answer, sent](size_t, httplib::DataSink& sink) {
      if (*sent) return true;
      *sent = true;
      const std::string body = arithmetic_stream_body(answer);
      sink.write(body.data(), body.size());
      sink.done();
      return true;
    });
    return;
  }
  const auto prompt_tokens = static_cast<int32_t>(state.tokenizer.encode(req.gen.prompt, req.prompt_untrusted).size());
  res.set_content(arithmetic_complete_json(answer, prompt_tokens), "application/json");
}

// What a streamed answer's provider keeps alive until the HTTP layer drops it.
struct StreamHold {
  StateLease lease;
  GenerationSlot slot;
  ChatRequest request;
  bool started = false;
};

void handle_chat(const ServerState& state, const httplib::Request& http_req, httplib::Response& res) {
  InferenceWorker& worker = InferenceWorker::instance();
  StateLease lease = worker.acquire_state();
  if (!lease) {
    res.status = 503;
    res.set_content(fmt::format("{{\"error\":\"model not loaded\",\"state\":\"{}\"}}",
                                lifecycle_name(worker.lifecycle.load())),
                    "application/json");
    return;
  }
  const json::Value body = parse_request_body(http_req.body);
  ChatRequest req = parse_chat_request(body, state.generation_prompt, state.chat_format, state.template_src);
  if (!state.config.vision_model_type.empty())
    throw std::runtime_error("no vision support is registered for model type '" + state.config.vision_model_type +
                             "'");
  if (req.arithmetic) {
    send_arithmetic(req, state, res);
    return;
  }
  GenerationSlot slot = GenerationSlot::try_take();
  if (!slot) {
    res.status = 503;
    res.set_content(error_body(kBusyMessage), "application/json");
    return;
  }
  if (req.stream) {
    auto hold = std::make_shared<StreamHold>();
    hold->lease = std::move(lease);
    hold->slot = std::move(slot);
    hold->request = std::move(req);
    res.set_chunked_content_provider("text/event-stream", [hold, &state](size_t, httplib::DataSink& sink) {
      if (hold->started) return true;
      hold->started = true;
      ChunkSink out = chunk_sink(sink);
      const std::string failure = run_on_worker([&] {
        const Generator gen =
            serial_generator(state.weights, state.config, state.tokenizer, hold->request.prompt_untrusted);
        stream_generate(hold->request.gen, state.tokenizer, gen, out);
      });
      if (failure.empty()) return true;
      // A failed generation never looks like a finished one.
      const std::string end = sse_done("error");
      sink.write(end.data(), end.size());
      sink.done();
      return false;
    });
    return;
  }
  std::string answer;
  const std::string failure = run_on_worker([&] {
    const Generator gen = serial_generator(state.weights, state.config, state.tokenizer, req.prompt_untrusted);
    answer = complete_answer(req.gen, state.tokenizer, gen);
  });
  if (!failure.empty()) {
    answer_failure(res, failure);
    return;
  }
  res.set_content(answer, "application/json");
}

}  // namespace

void register_chat_route(httplib::Server& server, const ServerState& state) {
  server.Post("/v1/chat/completions", [&state](const httplib::Request& req, httplib::Response& res) {
    try {
      handle_chat(state, req, res);
    } catch (const BadRequest& e) {
      res.status = 400;
      res.set_content(api_error_json(e.what()), "application/json");
    } catch (const std::exception& e) {
      answer_failure(res, e.what());
    }
  });
}

}  // namespace vnxp
