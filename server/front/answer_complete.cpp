/*
 * Runs one generation to its end, gathers the text, then writes a single JSON answer body. The
 * text callback counts tokens and cuts at stop texts while the generator runs. After it returns,
 * the text is split into reasoning and content, tool calls are pulled from the content, and usage
 * is filled from the same run. An exception from the generator, or a demanded call that is
 * missing, leaves before the body is begun.
 */
#include "server/front/answer_complete.h"

#include "server/front/chat_format.h"
#include "server/front/tool_calls.h"
#include "server/generate/json_grammar.h"
#include "server/kv/cache_telemetry.h"
#include "server/json/json.h"

namespace vnxp {

std::string complete_answer(const GenerateRequest& request, const Tokenizer& tokenizer, const Generator& generator,
                            const AnswerHead* head) {
  std::string text;
  int32_t token_count = 0;
  bool stop_hit = false;
  ReasoningCount reasoning(request.starts_in_think);
  GenerateStats stats;
  std::vector<TokenLogprobInfo> logprobs;

  const TextSink on_text = [&](const std::string& piece) {
    const std::size_t before = text.size();
    text += piece;
    ++token_count;
    reasoning.feed(text);
    // The piece that completes a stop text is already counted in token_count, though its text may
    // be cut away. Returning false asks the generator to end.
    if (stream::cut_at_stop(text, before, request.stops)) {
      stop_hit = true;
      return false;
    }
    return true;
  };
  LogprobSink on_lp;
  if (request.logprobs)
    on_lp = [&](const std::string& piece, const LogprobResult& r) {
      TokenLogprobInfo info;
      info.token = piece;
      info.logprob = r.logprob;
      for (const auto& [id, lp] : r.top) info.top_logprobs.emplace_back(tokenizer.decode({id}), lp);
      logprobs.push_back(std::move(info));
    };
  generator(request, on_text, &stats, on_lp);

  // Reasoning and content are told apart as the streamed answer tells them.
  ReasoningSplit split = split_reasoning(text, request.starts_in_think);
  std::string content = std::move(split.content);
  std::vector<ToolCall> calls;
  // A stop hit on the last allowed token still counts as a stop. With max_tokens 0 and no tokens,
  // 0 >= 0 holds and the reason is "length".
  const bool length = !stop_hit && token_count >= request.max_tokens;
  if (!request.json_output) {
    ToolChoiceResult choice = enforce_tool_choice(extract_tool_calls(content), request.tool_choice, request.forced_tool);
    if (choice.violated) throw ConstraintExhausted(missing_call_message(length));
    calls = std::move(choice.calls);
  }
  // With calls present the content is left out of the body, so the blocks need stripping just when
  // there are none.
  if (calls.empty() && !request.json_output) content = strip_tool_call_blocks(content);
  assign_call_ids(calls);
  const char* reason = !calls.empty() ? "tool_calls" : length ? "length" : "stop";
  Usage usage;
  usage.prompt_tokens = stats.prompt_tokens;
  usage.completion_tokens = token_count;
  usage.reasoning_tokens = reasoning.reasoning;
  usage.cached_tokens = stats.cached_tokens;
  usage.cache = stats.cache;
  CacheTelemetryHub::instance().turn(stats.cache);

  std::string body = "{\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"";
  // Text cut inside a character (generation ended mid-way) is made valid
  // UTF-8 before it is written.
  if (calls.empty()) body += json_escape(scrub_utf8(content));
  body += "\"";
  if (!split.reasoning.empty()) body += ",\"reasoning_content\":\"" + json_escape(scrub_utf8(split.reasoning)) + "\"";
  if (!calls.empty()) body += ",\"tool_calls\":" + tool_calls_json(calls);
  body += "}";
  if (request.logprobs) body += ",\"logprobs\":" + logprobs_content_json(logprobs);
  body += ",\"finish_reason\":\"";
  body += reason;
  body += "\"}],\"usage\":";
  body += usage_json(usage);
  body += "}";
  return head != nullptr ? headed_answer(body, *head) : body;
}

}  // namespace vnxp
