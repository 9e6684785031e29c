#include <httplib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "server/front/answer_complete.h"
#include "server/front/answer_stream.h"
#include "server/front/batch_rows.h"
#include "server/front/arithmetic.h"
#include "server/front/chat_request.h"
#include "server/front/chunk_pipe.h"
#include "server/front/chunk_writers.h"
#include "server/front/request_memory.h"
#include "server/front/routes.h"
#include "server/front/vision_request.h"
#include "server/generate/generate.h"
#include "server/generate/mtp.h"
#include "server/json/json.h"
#include "server/wstream/stream.h"

namespace vnxp {

namespace {


// The stream's sink. Whether the client is still there is asked of the
// connection itself (`fd`, -1 when unknown) before each piece: a client that
// reset the connection is noticed even while the answer holds its text back
// and nothing is written.
ChunkSink chunk_sink(httplib::DataSink& sink, int fd) {
  ChunkSink s;
  s.write = [&sink](const std::string& chunk) { return sink.write(chunk.data(), chunk.size()); };
  s.is_writable = [&sink, fd] { return !peer_has_closed(fd) && (!sink.is_writable || sink.is_writable()); };
  s.done = [&sink] { sink.done(); };
  return s;
}

void answer_failure(httplib::Response& res, const std::string& message) {
  std::fprintf(stderr, "[chat] %s\n", message.c_str());
  res.status = 500;
  res.set_content(api_error_json(message, error_type_for(500)), "application/json");
}

void send_arithmetic(const ChatRequest& req, const ServerState& state, httplib::Response& res,
                     const AnswerHead& head) {
  const std::string answer = *req.arithmetic;
  if (req.stream) {
    auto sent = std::make_shared<bool>(false);
    res.set_chunked_content_provider("text/event-stream", [answer, sent, head](size_t, httplib::DataSink& sink) {
      if (*sent) return true;
      *sent = true;
      const std::string body = headed_events(arithmetic_stream_body(answer), head);
      sink.write(body.data(), body.size());
      sink.done();
      return true;
    });
    return;
  }
  const auto prompt_tokens = static_cast<int32_t>(state.tokenizer.encode(req.gen.prompt, req.prompt_untrusted).size());
  res.set_content(headed_answer(arithmetic_complete_json(answer, prompt_tokens), head), "application/json");
}

// What a streamed answer's provider keeps alive until the HTTP layer drops it.
struct StreamHold {
  StateLease lease;
  RequestMemory::Charge memory;
  GenerationSlot slot;
  ChatRequest request;
  // Lives until the answer is sent: the worker reads its context.
  RequestStreamStage stage;
  AnswerHead head;
  std::vector<int32_t> ids;
  bool started = false;
};

// Generation from ids encoded once on the HTTP thread: the prompt length is
// known before the answer starts. The request's weight-stream context (null
// when it does not stream) is installed on the worker thread around it.
Generator encoded_generator(const ServerState& state, std::vector<int32_t> ids,
                            const WeightStreamContext* stream = nullptr) {
  return [&state, ids = std::move(ids), stream](const GenerateRequest& req, const TextSink& on_text,
                                                GenerateStats* stats, const LogprobSink& on_lp) {
    const ScopedWeightStream scope(stream);
    generate_ids(req, ids, state.weights, state.config, state.tokenizer, on_text, stats, on_lp);
  };
}

// A complete answer's generation ends early when its client has gone: the
// text sink checks the connection before each piece.
Generator cancel_when_gone(Generator inner, int fd, bool& gone) {
  return [inner = std::move(inner), fd, &gone](const GenerateRequest& req, const TextSink& on_text,
                                               GenerateStats* stats, const LogprobSink& on_lp) {
    const TextSink watched = [&](const std::string& piece) {
      if (peer_has_closed(fd)) {
        gone = true;
        return false;
      }
      return on_text(piece);
    };
    inner(req, watched, stats, on_lp);
  };
}

// A request the route cannot serve, answered in the OpenAI error shape like
// the route's other refusals, so clients show the message.
void refuse(httplib::Response& res, int status, const std::string& message) {
  std::fprintf(stderr, "[chat] refused: %s\n", message.c_str());
  res.status = status;
  res.set_content(api_error_json(message, error_type_for(status)), "application/json");
}

void handle_chat(const ServerState& state, const httplib::Request& http_req, httplib::Response& res) {
  InferenceWorker& worker = InferenceWorker::instance();
  StateLease lease = worker.acquire_state();
  if (!lease) {
    res.status = 503;
    res.set_content(models_unavailable_json(worker.lifecycle.load(), {}), "application/json");
    return;
  }
  // What the request will hold is charged before each step that builds it.
  RequestMemory::Charge memory(request_memory());
  memory.add(2 * parsed_json_bytes(http_req.body), "body");
  const json::Value body = parse_request_body(http_req.body);
  check_chat_body(body);
  check_chat_answerable(body);
  ChatRequest req = parse_chat_request(body, state.generation_prompt, state.chat_format, state.template_src);
  const int64_t context = state.config.max_position_embeddings;
  constexpr const char* kTooLong =
      "the prompt is {} tokens, but the model's context holds {} tokens (prompt and answer together); shorten the "
      "conversation";
  if (context > 0) {
    // No token stands for more than this many bytes: a prompt whose bytes
    // cannot fit is refused before it is tokenized.
    const size_t per_token = state.tokenizer.max_bytes_per_token();
    const int64_t at_least = per_token > 0 ? static_cast<int64_t>(req.gen.prompt.size() / per_token) : 0;
    if (at_least >= context)
      throw BadRequest(fmt::format("the prompt is {} bytes, so at least {} tokens, but the model's context holds {} "
                                   "tokens (prompt and answer together); shorten the conversation",
                                   req.gen.prompt.size(), at_least, context),
                       "messages");
  }
  // The prompt's ranges and its tokens while it is tokenized.
  memory.add(4 * req.gen.prompt.size() + 16 * req.prompt_untrusted.size(), "prompt");
  // Images are decoded here, on the HTTP thread, before anything is queued;
  // their pad tokens are counted from the headers first.
  prepare_vision(req, state.config, state.weights, {},
                 [&](int64_t images, int64_t image_tokens, uint64_t pixel_bytes) {
                   if (context > 0) {
                     // Each image's marker is one pad token that grows into its run.
                     const auto text_tokens =
                         static_cast<int64_t>(state.tokenizer.encode(req.gen.prompt, req.prompt_untrusted).size());
                     const int64_t prompt_len = text_tokens - std::min(text_tokens, images) + image_tokens;
                     if (prompt_len >= context)
                       throw BadRequest(fmt::format(fmt::runtime(kTooLong), prompt_len, context), "messages");
                   }
                   memory.add(pixel_bytes, "images");
                 });
  const AnswerHead head = new_answer_head(folder_name(state.model_dir));
  if (req.arithmetic) {
    send_arithmetic(req, state, res, head);
    return;
  }
  const std::vector<int> encoded = state.tokenizer.encode(req.gen.prompt, req.prompt_untrusted);
  std::vector<int32_t> ids(encoded.begin(), encoded.end());
  if (context > 0) {
    const auto prompt_len = static_cast<int64_t>(ids.size());
    if (prompt_len >= context) throw BadRequest(fmt::format(fmt::runtime(kTooLong), prompt_len, context), "messages");
    // The answer can only use the room the prompt leaves.
    req.gen.max_tokens = static_cast<int32_t>(std::min<int64_t>(req.gen.max_tokens, context - prompt_len));
  }
  GenerationSlot slot = GenerationSlot::try_take();
  if (!slot) {
    refuse(res, 503, kBusyMessage);
    return;
  }
  RequestStreamStage stage;
  try {
    stage = build_request_stream_stage(req.weight_stream, state.model_dir, state.config);
  } catch (const WeightStreamRefused& e) {
    // Streaming was asked for a model that cannot stream: the request's fault.
    throw BadRequest(e.what(), "weight_stream");
  }
  const WeightStreamContext* stream_ctx = stage.get();
  // The draft head serves one sequence at a time: greedy requests it would
  // draft for decode serially. Requests with images always do, and a
  // streamed prefill runs in the serial generator only.
  const bool batched = !req.gen.vision && takes_batched_path(worker) && stream_ctx == nullptr &&
                       !(mtp_prefers_serial(state.weights) && speculative_eligible(req.gen, false, true));
  if (req.stream) {
    auto hold = std::make_shared<StreamHold>();
    hold->lease = std::move(lease);
    hold->memory = std::move(memory);
    hold->slot = std::move(slot);
    hold->request = std::move(req);
    hold->stage = std::move(stage);
    hold->ids = std::move(ids);
    hold->head = head;
    const int fd = connection_socket(http_req.remote_addr, http_req.remote_port, http_req.local_addr,
                                     http_req.local_port);
    res.set_chunked_content_provider("text/event-stream", [hold, &state, fd, batched, peer = http_req.remote_addr,
                                                           peer_port = http_req.remote_port](size_t,
                                                                                             httplib::DataSink& sink) {
      if (hold->started) return true;
      hold->started = true;
      // The generation runs on a thread of its own (which waits for the
      // worker on the serial path) and only queues its chunks; this
      // connection thread writes them, so a client that stops reading holds
      // this thread alone.
      ChunkPipe pipe;
      ChunkSink out = pipe.sink([fd] { return !peer_has_closed(fd); });
      std::string failure;
      std::thread producer([&] {
        if (batched) {
          try {
            stream_generate(hold->request.gen, state.tokenizer,
                            batched_generator(InferenceWorker::instance(), state, hold->ids), out, &hold->head);
          } catch (const std::exception& e) {
            failure = e.what();
            if (failure.empty()) failure = "unknown exception";
            std::fprintf(stderr, "[varnix] batched generation error: %s\n", failure.c_str());
          } catch (...) {
            failure = "unknown exception";
          }
        } else {
          failure = run_on_worker([&] {
            stream_generate(hold->request.gen, state.tokenizer,
                            encoded_generator(state, hold->ids, hold->stage.get()), out, &hold->head);
          });
        }
        pipe.close();
      });
      ChunkSink connection = chunk_sink(sink, fd);
      const bool delivered = pipe.drain(connection);
      producer.join();
      note_answer_sent(peer, peer_port);
      if (failure.empty() || !delivered) return true;
      // A failed generation never looks like a finished one. The stream
      // still ends in order, so the connection stays usable for the
      // client's next request.
      const std::string end = headed_events(sse_done("error"), hold->head);
      sink.write(end.data(), end.size());
      sink.done();
      return true;
    });
    return;
  }
  std::string answer;
  bool gone = false;
  const int fd = connection_socket(http_req.remote_addr, http_req.remote_port, http_req.local_addr,
                                   http_req.local_port);
  std::string failure;
  if (batched) {
    try {
      answer = complete_answer(req.gen, state.tokenizer,
                               cancel_when_gone(batched_generator(worker, state, ids), fd, gone), &head);
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "unknown exception";
    }
  } else {
    failure = run_on_worker([&] {
      answer = complete_answer(req.gen, state.tokenizer,
                               cancel_when_gone(encoded_generator(state, ids, stream_ctx), fd, gone), &head);
    });
  }
  if (gone) {
    std::fprintf(stderr, "[varnix] client disconnected \u2014 generation aborted\n");
    return;
  }
  if (!failure.empty()) {
    answer_failure(res, failure);
    return;
  }
  res.set_content(answer, "application/json");
}

}  // namespace

void register_chat_route(httplib::Server& server, const ServerState& state) {
  server.Post("/v1/chat/completions", [&state](const httplib::Request& req, httplib::Response& res) {
    note_request_received(req);
    try {
      handle_chat(state, req, res);
    } catch (...) {
      answer_chat_exception(res);
    }
  });
}

void answer_chat_exception(httplib::Response& res) {
  try {
    throw;
  } catch (const BadRequest& e) {
    res.status = 400;
    res.set_content(api_error_json(e.what(), error_type_for(400), nullptr, e.param), "application/json");
  } catch (const ServerBusy& e) {
    refuse(res, 503, e.what());
    res.set_header("Retry-After", std::to_string(std::max(1, e.retry_after_seconds)));
  } catch (const std::exception& e) {
    answer_failure(res, e.what());
  } catch (...) {
    answer_failure(res, "unknown exception");
  }
}

}  // namespace vnxp
