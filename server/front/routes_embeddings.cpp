/*
 * Serves POST /v1/embeddings by turning a JSON body into rows of tokens, pooling them into vectors
 * and writing those back as JSON. The handler first leases the model state, then charges memory
 * and parses, and only then takes a generation slot for the pooling. Lease, charge and slot are
 * locals of the handler, so they last until it returns. Errors while parsing go through the chat
 * route's exception mapping, later ones through this file's own helper.
 */
#include <httplib.h>

#include <cstdio>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "server/front/chunk_writers.h"
#include "server/front/embeddings.h"
#include "server/front/request_memory.h"
#include "server/front/routes.h"
#include "server/json/json.h"

namespace vnxp {

namespace {

// Only a 500 is logged; a busy refusal with 503 reaches the client without a log line.
void answer_error(httplib::Response& res, int status, const std::string& message) {
  if (status == 500) std::fprintf(stderr, "[embeddings] %s\n", message.c_str());
  res.status = status;
  // A client's mistake is answered in the shape OpenAI clients read.
  res.set_content(api_error_json(message, error_type_for(status)), "application/json");
}

}  // namespace

void register_embeddings_route(httplib::Server& server, const ServerState& state) {
  server.Post("/v1/embeddings", [&state](const httplib::Request& req, httplib::Response& res) {
    note_request_received(req);
    // The lease keeps the model (tokenizer, weights) in place until the reply is built.
    StateLease lease = InferenceWorker::instance().acquire_state();
    if (!lease) {
      res.status = 503;
      res.set_content(models_unavailable_json(InferenceWorker::instance().lifecycle.load(), {}), "application/json");
      return;
    }
    EmbeddingsRequest request;
    RequestMemory::Charge memory(request_memory());
    try {
      // Charged before the body is parsed, and inside the try, so an exception from the charge is
      // answered like one from the parser.
      memory.add(2 * parsed_json_bytes(req.body), "body");
      const json::Value body = parse_request_body(req.body);
      request = parse_embeddings_request(body, state.tokenizer, state.config.vocab_size,
                                         state.config.max_position_embeddings);
    } catch (...) {
      // Rethrows the exception being handled, so it must be called inside a catch block.
      // BadRequest becomes 400 and ServerBusy 503.
      answer_chat_exception(res);
      return;
    }
    // Taken after parsing, so a malformed body gets its own error even when no slot is free.
    GenerationSlot slot = GenerationSlot::try_take();
    if (!slot) {
      answer_error(res, 503, kBusyMessage);
      return;
    }
    try {
      const std::string model = request.model.empty() ? folder_name(state.model_dir) : request.model;
      unsigned long prompt_tokens = 0;
      // The usage count is the sum of row lengths: rows of 3 and 5 tokens report 8.
      for (const auto& row : request.rows) prompt_tokens += row.size();
      const auto vectors = pool_rows(request, state);
      res.set_content(embeddings_json(vectors, model, prompt_tokens, request.encoding_format == "base64"),
                      "application/json");
    } catch (const std::exception& e) {
      answer_error(res, 500, e.what());
    }
  });
}

}  // namespace vnxp
