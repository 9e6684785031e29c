// Chat requests as rows of the worker's shared decode, over a scripted
// batched forward: rows retired by a failed pass answer with that pass's
// error (streamed or complete), never as finished answers, and the rows
// still pending go on to complete answers. A row whose own decoding fails
// (its JSON grammar refusing every draw) answers with its error alone.
#include "server/front/batch_rows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/array/ops.hpp"
#include "server/front/answer_complete.h"
#include "server/generate/json_grammar.h"
#include "server/generate/row_decoder.h"
#include "server/generate/test_support.h"
#include "server/json/json.h"

namespace vnxp {
namespace {

using testing_support::kVocab;

// A row's state counts its forwards; each row writes the letters a, b, c, ...
struct ScriptedRow : ArchRowState {
  int forwards = 0;
};

int g_calls = 0;
int g_throw_at = -1;

mx::array scripted_forward(const std::vector<mx::array>& tokens, const std::vector<ArchRowState*>& states,
                           const WeightMap&, const ModelConfig&) {
  if (g_calls++ == g_throw_at) throw std::runtime_error("forward failed at call " + std::to_string(g_throw_at));
  std::vector<float> v(tokens.size() * kVocab, 0.0f);
  for (size_t r = 0; r < states.size(); ++r) {
    auto* s = dynamic_cast<ScriptedRow*>(states[r]);
    v[r * kVocab + static_cast<size_t>(s->forwards++ % 12)] = 10.0f;
  }
  return mx::array(v, {static_cast<int32_t>(tokens.size()), kVocab});
}

constexpr const char* kArch = "ScriptedBatchForRowsTest";

const bool kRegistered = [] {
  arch_register_batch(kArch, scripted_forward, [] { return std::make_shared<ScriptedRow>(); });
  return true;
}();

ServerState scripted_load(const std::string& model) {
  ServerState s;
  s.model_dir = model;
  s.config.architecture = kArch;
  s.config.vocab_size = kVocab;
  s.tokenizer = testing_support::letters_tokenizer();
  return s;
}

// What one request got: a complete body, a streamed body, or an error.
struct Outcome {
  std::string body;
  std::string error;
};

TEST(BatchRows, FailedPassAnswersItsRowsWithTheErrorAndPendingRowsGoOn) {
  ASSERT_TRUE(kRegistered);
  struct Case {
    const char* name;
    int throw_at;              // forward call that throws; -1: none
    std::set<size_t> failed;  // requests (in submission order) answered with the error
    bool first_stops = false;  // the first request stops at its first letter
    int json_row = -1;         // a request in JSON mode: letters never make JSON
  };
  // Three rows run at once (calls 0-2 prefill them, 3-6 their four steps);
  // the last two wait and then run (calls 7-8 prefill, 9-12 step).
  const std::vector<Case> cases = {
      {"no failure", -1, {}},
      {"second prefill fails", 1, {0, 1, 2}},
      {"a shared step fails", 4, {0, 1, 2}},
      {"a step of the later rows fails", 10, {3, 4}},
      // The first request's stop text ends it at the step whose forward
      // fails (before that forward runs): its answer stands.
      {"a row ends at the failing step", 3, {1, 2}, true},
      // Its grammar fails the second request at its first pick; the rows
      // beside it and the rows waiting answer in full.
      {"one row's grammar gives up", -1, {1}, false, 1},
      {"a waiting row's grammar gives up", -1, {4}, false, 4},
  };
  grammar_sampler_slot() = sample_grammar_token;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_calls = 0;
    g_throw_at = c.throw_at;
    InferenceWorker w(scripted_load);
    w.start("/models/scripted");
    ASSERT_NE(w.batch_fn, nullptr);
    w.row_limit = 3;
    StateLease lease = w.acquire_state();
    ASSERT_TRUE(lease);

    // The worker is held by a serial task until every row has queued, so
    // the first pass admits three and leaves two pending.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    // The worker takes rows before serial tasks: the rows are added only
    // once it is held inside this task, so none is admitted early.
    std::promise<void> held;
    w.submit([opened, &held] {
      held.set_value();
      opened.wait();
    });
    held.get_future().wait();

    constexpr size_t kRows = 5;
    std::vector<Outcome> outcomes(kRows);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kRows; ++i) {
      threads.emplace_back([&, i] {
        GenerateRequest req;
        req.max_tokens = 4;
        if (i == 0 && c.first_stops) req.stops = {"a"};
        req.json_output = static_cast<int>(i) == c.json_row;
        const std::vector<int32_t> prompt{0, 1, 2};
        const Generator gen = batched_generator(w, w.state, prompt);
        try {
          if (i % 2 == 0) {
            outcomes[i].body = complete_answer(req, w.state.tokenizer, gen);
          } else {
            ChunkSink sink;
            sink.write = [&](const std::string& chunk) {
              outcomes[i].body += chunk;
              return true;
            };
            sink.done = [] {};
            stream_generate(req, w.state.tokenizer, gen, sink);
          }
        } catch (const std::exception& e) {
          outcomes[i].error = e.what();
        }
      });
      while (w.pending_row_count() != i + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    gate.set_value();
    for (auto& t : threads) t.join();

    for (size_t i = 0; i < kRows; ++i) {
      SCOPED_TRACE("request " + std::to_string(i));
      if (c.failed.contains(i)) {
        EXPECT_EQ(outcomes[i].error, c.json_row >= 0 ? "the model could not continue within the JSON grammar"
                                                     : "forward failed at call " + std::to_string(c.throw_at));
        EXPECT_EQ(outcomes[i].body.find("\"finish_reason\":\"stop\""), std::string::npos);
        EXPECT_EQ(outcomes[i].body.find("\"finish_reason\":\"length\""), std::string::npos);
        continue;
      }
      EXPECT_EQ(outcomes[i].error, "");
      if (i == 0 && c.first_stops) {
        const json::Value whole = json::parse(outcomes[i].body);
        EXPECT_EQ(whole["choices"][0]["message"]["content"].string, "");
        EXPECT_EQ(whole["choices"][0]["finish_reason"].string, "stop");
      } else if (i % 2 == 0) {
        const json::Value whole = json::parse(outcomes[i].body);
        EXPECT_EQ(whole["choices"][0]["message"]["content"].string, "abcd");
        EXPECT_EQ(whole["choices"][0]["finish_reason"].string, "length");
      } else {
        EXPECT_NE(outcomes[i].body.find("\"finish_reason\":\"length\""), std::string::npos);
        EXPECT_NE(outcomes[i].body.find("data: [DONE]"), std::string::npos);
      }
    }
    EXPECT_EQ(w.pending_row_count(), 0u);
    EXPECT_EQ(w.active_row_count(), 0u);
    lease.release();
    w.stop();
  }
  grammar_sampler_slot() = nullptr;
}

TEST(BatchRows, PathNeedsABatchedForwardAndTwoRows) {
  InferenceWorker w(scripted_load);
  w.start("/models/scripted");
  struct Case {
    int32_t row_limit;
    bool has_fn;
    bool want;
  };
  const BatchForwardFn* fn = w.batch_fn;
  for (const Case& c : std::vector<Case>{{1, true, false}, {2, true, true}, {8, false, false}}) {
    w.row_limit = c.row_limit;
    w.batch_fn = c.has_fn ? fn : nullptr;
    EXPECT_EQ(takes_batched_path(w), c.want) << c.row_limit << " " << c.has_fn;
  }
  w.stop();
}

}  // namespace
}  // namespace vnxp
