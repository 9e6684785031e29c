/*
 * Exercises the worker's lifecycle with a fake loader, then the JSON bodies and switches of the
 * routes, and finally the limit on generation slots. The worker tests use real threads and fix the
 * order of events with promises, leases or the lifecycle value rather than with sleeps. The reply
 * tests compare exact strings, so a change in field order or spacing fails them.
 */
#include "server/front/worker.h"

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "server/front/routes.h"
#include "server/generate/draft_governor.h"
#include "server/json/json.h"

namespace vnxp {
namespace {

// Stands in for the real loader without touching files: a path containing "bad" throws, others
// give a state with no weights.
ServerState fake_load(const std::string& model) {
  if (model.find("bad") != std::string::npos) throw std::runtime_error("cannot load " + model);
  ServerState s;
  s.model_dir = model;
  s.config.architecture = "LlamaForCausalLM";
  s.config.vocab_size = 256;
  return s;
}

// Follows the generation through a whole life: 1 after the first load, 2 after a reload, still 2
// after a failed one, 3 after the next success, unchanged by two unloads, then 4.
TEST(InferenceWorker, LoadReloadUnloadAndLeases) {
  InferenceWorker w(fake_load);
  EXPECT_EQ(lifecycle_name(w.lifecycle.load()), std::string("loading"));
  // Not ready before start(), so the lease comes back empty.
  EXPECT_FALSE(w.acquire_state());
  w.start("/models/demo");
  EXPECT_EQ(lifecycle_name(w.lifecycle.load()), std::string("ready"));
  EXPECT_EQ(w.generation(), 1u);
  EXPECT_EQ(w.model_name(), "demo");
  ASSERT_EQ(w.instances().size(), 1u);
  EXPECT_EQ(w.instances()[0].id, "demo");
  EXPECT_EQ(w.instances()[0].state, "loaded");

  // A source the governor switched off on one model drafts again on the next.
  DraftGovernor::instance().record("ngram", 64, 0);
  // Without this precondition the check after the reload would prove nothing.
  ASSERT_FALSE(DraftGovernor::instance().should_draft("ngram"));
  ReloadResult r = w.reload("/models/other");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.state, "ready");
  EXPECT_EQ(r.generation, 2u);
  EXPECT_EQ(w.model_name(), "other");
  EXPECT_TRUE(DraftGovernor::instance().should_draft("ngram"));
  EXPECT_EQ(draft_governor_json(), R"({"enabled":true,"sources":{}})");

  // The old model is dropped before the loader throws, which is why the name and the instance list
  // are empty afterwards.
  r = w.reload("/models/bad");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.state, "error");
  EXPECT_EQ(r.error, "cannot load /models/bad");
  EXPECT_EQ(r.generation, 2u);
  EXPECT_FALSE(w.acquire_state());
  EXPECT_TRUE(w.instances().empty());
  EXPECT_EQ(w.model_name(), "");
  EXPECT_EQ(w.last_error(), "cannot load /models/bad");

  r = w.reload("/models/demo");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(w.last_error(), "");
  // The second round unloads when nothing is loaded, which must succeed too.
  for (int i = 0; i < 2; ++i) {
    r = w.unload();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.state, "not-loaded");
    EXPECT_EQ(r.generation, 3u);
  }
  EXPECT_TRUE(w.reload("/models/demo").ok);
  EXPECT_EQ(w.generation(), 4u);
}

// Holds a lease to freeze a reload halfway, so a competing call and a new lease can be tried at a
// known point.
TEST(InferenceWorker, ReloadWaitsForLeasesAndRefusesASecond) {
  InferenceWorker w(fake_load);
  w.start("/models/demo");
  StateLease lease = w.acquire_state();
  ASSERT_TRUE(lease);
  // Needs its own thread, because reload() blocks until the lease held here is released.
  auto first = std::async(std::launch::async, [&] { return w.reload("/models/next"); });
  // The first reload holds the reload lock while it waits for the lease.
  while (w.lifecycle.load() != static_cast<uint32_t>(Lifecycle::Unloading)) std::this_thread::yield();
  // Must be refused at once: if it waited for the first reload, this thread could not reach the
  // release below and both would hang.
  const ReloadResult second = w.unload();
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.error, "another reload is already in progress");
  EXPECT_EQ(second.state, "unloading");
  EXPECT_FALSE(w.acquire_state());
  // Brings the lease count to zero and lets the first reload continue.
  lease.release();
  EXPECT_TRUE(first.get().ok);
  EXPECT_EQ(w.model_name(), "next");
}

TEST(InferenceWorker, FailedInitialLoadAndTaskFailures) {
  InferenceWorker w(fake_load);
  w.start("/models/bad");
  EXPECT_EQ(lifecycle_name(w.lifecycle.load()), std::string("error"));
  EXPECT_EQ(w.last_error(), "cannot load /models/bad");
  EXPECT_EQ(w.run_on_worker_sync([] { throw std::runtime_error("boom"); }), "boom");
  // A thrown int has no message, so it takes the catch-all path and its fixed text.
  EXPECT_EQ(w.run_on_worker_sync([] { throw 7; }), "unknown error");
  EXPECT_EQ(w.run_on_worker_sync([] {}), "");
  const ReloadResult r = w.reload("/models/demo");
  EXPECT_TRUE(r.ok);
  // The failed initial load was not counted, so this is the first generation.
  EXPECT_EQ(r.generation, 1u);
  // The loader threw before the worker set the limit, so the default is still in place.
  EXPECT_EQ(w.row_limit, 1);
}

// Blocks the loader on a gate so that the initial load is certainly unfinished when reload() is
// called. It does not matter whether the starter thread has run yet, because a new worker already
// reports Loading.
TEST(InferenceWorker, ReloadRefusedWhileLoading) {
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  InferenceWorker w([gate](const std::string& m) {
    gate.wait();
    return fake_load(m);
  });
  std::thread starter([&] { w.start("/models/demo"); });
  const ReloadResult r = w.reload("/models/x");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "model is still loading; reload refused");
  EXPECT_EQ(r.state, "loading");
  EXPECT_EQ(r.generation, 0u);
  // Has to come before the join, since start() returns only after the load has ended.
  go.set_value();
  starter.join();
}

TEST(InferenceWorker, MetricsCountWaitingAndAdmittedTasks) {
  ::setenv("VNXM_MAX_BATCH", "4", 1);
  // Built while the variable is set, because the constructor reads it; it can be removed straight
  // afterwards.
  InferenceWorker w(fake_load);
  ::unsetenv("VNXM_MAX_BATCH");
  w.start("/models/demo");
  std::promise<void> release_first;
  std::shared_future<void> first_gate = release_first.get_future().share();
  std::promise<void> first_running;
  w.submit([&] {
    first_running.set_value();
    first_gate.wait();
  });
  // Waits until the first task has been taken off the queue. Otherwise some of the six could be
  // admitted along with it, and active would be more than 1.
  first_running.get_future().wait();
  for (int i = 0; i < 6; ++i) w.submit([] {});
  WorkerMetrics m = w.metrics();
  EXPECT_EQ(m.queue_depth, 6u);
  EXPECT_EQ(m.active, 1);
  EXPECT_EQ(m.capacity, 4);
  // Capacity 4 less the one active ticket.
  EXPECT_EQ(m.slots_free, 3);
  release_first.set_value();
  // Queued last, so its return shows that the six before it have run. The active count is not
  // checked here, because the worker removes the ticket after the caller has been woken.
  EXPECT_EQ(w.run_on_worker_sync([] {}), "");
  EXPECT_EQ(w.metrics().queue_depth, 0u);
}

TEST(InferenceWorker, MaxBatchFromEnvironment) {
  struct Case {
    const char* value;
    int32_t capacity;
  };
  // "-3" and "abc" have no leading digit and fall back to 1, while "16x" stops at the letter and
  // gives 16.
  const Case cases[] = {{nullptr, 1}, {"0", 1}, {"1", 1}, {"-3", 1}, {"abc", 1}, {"2", 2}, {"16x", 16}};
  for (const Case& c : cases) EXPECT_EQ(max_batch_from_env(c.value), c.capacity) << (c.value ? c.value : "null");
  BatchScheduler s;
  s.capacity = 2;
  s.waiting = {5, 6, 7};
  EXPECT_EQ(s.admit(), (std::vector<int32_t>{5, 6}));
  // Both slots are still taken, so ticket 7 keeps waiting.
  EXPECT_EQ(s.admit(), std::vector<int32_t>{});
}

// Among the cases are a quote in a name that must be escaped, an unknown lifecycle number, and an
// error text that turns a ready status into "error".
TEST(RouteReplies, BodiesAreCompactValidJson) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // The context of 4096 and quant_bits of 0 expected below are defaults of the config, as they are
  // not set here.
  ModelConfig cfg;
  cfg.architecture = "LlamaForCausalLM";
  cfg.model_type = "llama";
  const WorkerMetrics m{0, 0, 1, 1};
  const Case cases[] = {
      {health_json(0, ""), R"({"status":"loading","model":""})"},
      {health_json(1, "de\"mo"), R"({"status":"ready","model":"de\"mo"})"},
      {health_json(9, "x"), R"({"status":"unknown","model":"x"})"},
      {health_json(1, "x", "cut"), R"({"status":"error","model":"x","error":"cut"})"},
      {metrics_json(m, "{}", R"({"enabled":true,"sources":{}})"),
       R"({"queue_depth":0,"active":0,"capacity":1,"slots_free":1,"cache":{},"draft":{"enabled":true,"sources":{}}})"},
      {capability_json("demo", &cfg, 1),
       R"({"model":"demo","state":"ready","arch":"LlamaForCausalLM","model_type":"llama","context":4096,"quant_bits":0,"tools":true})"},
      {capability_json("", nullptr, 0), R"({"model":"","state":"loading","tools":true})"},
      {capability_json("demo", &cfg, 1, "cut"),
       R"({"model":"demo","state":"error","arch":"LlamaForCausalLM","model_type":"llama","context":4096,"quant_bits":0,"tools":true,"error":"cut"})"},
      {survey_json(0, "demo", 1), R"({"device":"cpu","total_memory_bytes":0,"model":"demo","capacity":1})"},
      {models_json("demo", false), R"({"object":"list","data":[{"id":"demo","object":"model"}]})"},
      {models_json("v", true),
       R"({"object":"list","data":[{"id":"v","object":"model","capabilities":{"vision":true}}]})"},
      {models_unavailable_json(0, ""),
       R"({"error":{"message":"model not loaded","type":"server_error","param":null,"code":"model_not_loaded"},"state":"loading"})"},
      {models_unavailable_json(4, "bad"),
       R"({"error":{"message":"model not loaded","type":"server_error","param":null,"code":"model_not_loaded"},"state":"error","reason":"bad"})"},
      {instances_json(0, {}, ""),
       R"({"state":"loading","max_instances":1,"multi_instance":false,"loaded_instances":[]})"},
      {instances_json(1, {{"demo", "loaded", 2}}, "old"),
       R"({"state":"ready","max_instances":1,"multi_instance":false,"loaded_instances":[{"id":"demo","state":"loaded","generation":2}],"last_error":"old"})"},
      {reload_result_json({true, "", 3, "ready"}), R"({"reloaded":true,"state":"ready","generation":3,"error":""})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.body, c.expected);
    EXPECT_NO_THROW(json::parse(c.body)) << c.body;
  }
  EXPECT_EQ(folder_name("/models/demo"), "demo");
  EXPECT_EQ(folder_name("demo"), "demo");
  // Nothing follows the last slash, so the name is empty.
  EXPECT_EQ(folder_name("/models/demo/"), "");
}

TEST(RouteReplies, ReloadBodyAndSwitches) {
  struct Case {
    std::string body;
    bool ok;
    std::string out;
  };
  const Case cases[] = {
      {R"({"model":"/m/x"})", true, "/m/x"},
      {"{}", false, "missing required field: model"},
      {R"({"model":5})", false, "missing required field: model"},
      {R"({"model":""})", false, "missing required field: model"},
      {"[1]", false, "missing required field: model"},
  };
  for (const Case& c : cases) {
    std::string model, error;
    EXPECT_EQ(parse_model_field(c.body, model, error), c.ok) << c.body;
    // The expected text is the model on success and the error otherwise.
    EXPECT_EQ(c.ok ? model : error, c.out);
  }
  std::string model, error;
  EXPECT_FALSE(parse_model_field("not json", model, error));
  // Only the prefix is compared, leaving the rest of the message open.
  EXPECT_TRUE(error.starts_with("bad JSON body: ")) << error;

  // Null, the empty string and "0" leave reloading off, but the match is exact: "00" and even
  // "off" turn it on.
  EXPECT_FALSE(reload_enabled(nullptr));
  EXPECT_FALSE(reload_enabled(""));
  EXPECT_FALSE(reload_enabled("0"));
  EXPECT_TRUE(reload_enabled("00"));
  EXPECT_TRUE(reload_enabled("off"));
  EXPECT_FALSE(embeddings_enabled(nullptr));
  EXPECT_FALSE(embeddings_enabled(""));
  // Unlike the reload switch, "0" counts as set here.
  EXPECT_TRUE(embeddings_enabled("0"));
}

}  // namespace
}  // namespace vnxp

namespace vnxp {
namespace {

TEST(GenerationSlots, AdmitAtMostTheLimitAndLeaveThreadsForStatus) {
  // Checked at compile time: with every slot taken, at least one HTTP thread is left for other
  // requests.
  static_assert(static_cast<size_t>(kGenerationSlots) < kHttpThreads);
  // The vector owns the slots, so they stay taken while it holds them.
  std::vector<GenerationSlot> held;
  for (int i = 0; i < kGenerationSlots; ++i) {
    held.push_back(GenerationSlot::try_take());
    EXPECT_TRUE(held.back());
  }
  EXPECT_FALSE(GenerationSlot::try_take());
  // Destroying one slot gives it back, which makes room for exactly one more.
  held.pop_back();
  // Kept in a variable so that the slot is still taken when the last check runs.
  GenerationSlot again = GenerationSlot::try_take();
  EXPECT_TRUE(again);
  EXPECT_FALSE(GenerationSlot::try_take());
}

}  // namespace
}  // namespace vnxp
