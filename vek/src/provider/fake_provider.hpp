#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "provider/provider.hpp"

namespace vek::provider {

// A gate that a scripted producer waits at until the test opens it, so tests
// can order events without sleeping.
class FakeGate {
 public:
  void open();
  // Waits until open; false when the stream's receiver went away first.
  bool wait(const EventSender& tx);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// One step of a scripted answer: an event, an error item, a pause, or a gate.
struct FakeStep {
  std::variant<Event, Error, std::chrono::milliseconds, std::shared_ptr<FakeGate>> value;
};

// The scripted reply to one stream call: either the call itself fails, or a
// producer sends the steps in order and then closes the stream (without a
// Done unless the script holds one).
struct FakeReply {
  std::optional<Error> fail;
  std::vector<FakeStep> steps;

  static FakeReply failure(Error e) { return FakeReply{std::move(e), {}}; }
  static FakeReply events(std::vector<Event> events);
  // A text answer: one TextDelta per piece, then Done with the reason.
  static FakeReply text(std::vector<std::string> pieces, std::string stop_reason = "end_turn");

  FakeReply& then(Event e) { steps.push_back({std::move(e)}); return *this; }
  FakeReply& then_error(Error e) { steps.push_back({std::move(e)}); return *this; }
  FakeReply& then_wait(std::chrono::milliseconds d) { steps.push_back({d}); return *this; }
  FakeReply& then_gate(std::shared_ptr<FakeGate> g) { steps.push_back({std::move(g)}); return *this; }
};

// A scripted Provider for tests of everything that drives one. Each stream
// call takes the next reply of the script and records its arguments.
class FakeProvider : public Provider {
 public:
  struct Options {
    std::string name = "fake";
    std::string effective_id;  // empty: the name
    std::string model = "fake-model";
    bool tools = true;
    bool images = false;
    size_t capacity = kEventChannelCapacity;
  };
  struct Call {
    std::string system;
    std::vector<ApiMessage> messages;
    std::vector<ToolDef> tools;
    std::optional<std::string> session_id;
    std::optional<uint32_t> max_tokens;
    std::string model;
  };

  explicit FakeProvider(std::vector<FakeReply> script);
  FakeProvider(std::vector<FakeReply> script, Options options);
  ~FakeProvider() override;

  std::string_view name() const override { return options_.name; }
  std::string effective_provider_id() const override;
  std::string model() const override;
  void set_model(std::string model) override;
  bool supports_tools() const override { return options_.tools; }
  bool supports_images() const override { return options_.images; }
  Result<EventReceiver> stream(std::string_view system, const std::vector<ApiMessage>& messages,
                               const std::vector<ToolDef>& tools, std::optional<std::string> session_id,
                               std::optional<uint32_t> max_tokens) override;

  // Counts the call: connects_ahead() holds, for each, how many stream
  // calls came before it.
  void connect_ahead() override;

  // Adds replies at the end of the script.
  void push(FakeReply reply);
  std::vector<Call> calls() const;
  std::vector<size_t> connects_ahead() const;

  // Producer bookkeeping shared with the producing tasks.
  struct Progress {
    std::atomic<size_t> started{0};
    std::atomic<size_t> finished{0};
    std::atomic<size_t> sent{0};       // items handed to the channel
    std::atomic<size_t> cancelled{0};  // producers that stopped on a failed send
  };
  const Progress& progress() const { return *progress_; }
  // Waits until every started producer has finished; false on time-out.
  bool wait_producers(std::chrono::milliseconds timeout) const;

 private:
  Options options_;
  mutable std::mutex m_;
  std::string model_;
  std::vector<FakeReply> script_;
  size_t next_ = 0;
  std::vector<Call> calls_;
  std::vector<size_t> connects_ahead_;
  std::shared_ptr<Progress> progress_;
};

}  // namespace vek::provider
