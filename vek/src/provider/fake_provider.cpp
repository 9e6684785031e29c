/*
 * Plays back scripted replies as provider streams. A stream call records its arguments and takes
 * the next reply under the mutex, then hands the steps to a pool task that sends them through the
 * event channel. That task shares only the progress counters and any gates with the outside, and
 * tests watch the counters to learn when producers have finished.
 */
#include "provider/fake_provider.hpp"

#include <thread>

namespace vek::provider {

void FakeGate::open() {
  {
    // Setting the flag under the mutex keeps a waiter from missing the notification between its
    // check and its sleep.
    std::lock_guard l(m_);
    open_ = true;
  }
  cv_.notify_all();
}

bool FakeGate::wait(const EventSender& tx) {
  std::unique_lock l(m_);
  while (!open_) {
    if (!tx.is_open()) return false;
    // Nothing signals this condition when a receiver goes away, so the wait is cut into 5 ms
    // slices to look at the stream again. The lock is released meanwhile, which lets open() in.
    cv_.wait_for(l, std::chrono::milliseconds(5));
  }
  return true;
}

FakeReply FakeReply::events(std::vector<Event> events) {
  FakeReply r;
  for (auto& e : events) r.steps.push_back({std::move(e)});
  return r;
}

FakeReply FakeReply::text(std::vector<std::string> pieces, std::string stop_reason) {
  FakeReply r;
  for (auto& p : pieces) r.steps.push_back({Event::text(std::move(p))});
  r.steps.push_back({Event::done(std::move(stop_reason))});
  return r;
}

FakeProvider::FakeProvider(std::vector<FakeReply> script) : FakeProvider(std::move(script), Options{}) {}

FakeProvider::FakeProvider(std::vector<FakeReply> script, Options options)
    : options_(std::move(options)),
      model_(options_.model),
      script_(std::move(script)),
      progress_(std::make_shared<Progress>()) {}

FakeProvider::~FakeProvider() = default;

std::string FakeProvider::effective_provider_id() const {
  return options_.effective_id.empty() ? options_.name : options_.effective_id;
}

std::string FakeProvider::model() const {
  std::lock_guard l(m_);
  return model_;
}

void FakeProvider::set_model(std::string model) {
  std::lock_guard l(m_);
  model_ = std::move(model);
}

void FakeProvider::push(FakeReply reply) {
  std::lock_guard l(m_);
  script_.push_back(std::move(reply));
}

void FakeProvider::connect_ahead() {
  std::lock_guard lock(m_);
  // Stores the number of stream calls so far: 0 means before the first one.
  connects_ahead_.push_back(calls_.size());
}

std::vector<size_t> FakeProvider::connects_ahead() const {
  std::lock_guard lock(m_);
  return connects_ahead_;
}

std::vector<FakeProvider::Call> FakeProvider::calls() const {
  std::lock_guard l(m_);
  return calls_;
}

Result<EventReceiver> FakeProvider::stream(std::string_view system, const std::vector<ApiMessage>& messages,
                                           const std::vector<ToolDef>& tools,
                                           std::optional<std::string> session_id,
                                           std::optional<uint32_t> max_tokens) {
  FakeReply reply;
  {
    std::lock_guard l(m_);
    // Recorded before the script is checked, so a call that finds no reply left is listed too.
    calls_.push_back(Call{std::string(system), messages, tools, std::move(session_id), max_tokens, model_});
    if (next_ >= script_.size()) return Unexpected(Error::provider("fake provider: no scripted reply left"));
    reply = script_[next_++];
  }
  // A scripted failure returns before any producer is counted or started.
  if (reply.fail) return Unexpected(*reply.fail);
  // The task captures this shared pointer instead of the provider, so it can keep counting after
  // the provider is destroyed.
  auto progress = progress_;
  // Counted before the spawn, so that wait_producers called right after stream already knows of
  // this producer.
  progress->started++;
  return spawn_event_producer(options_.capacity, [progress, steps = std::move(reply.steps)](EventSender& tx) {
    bool cancelled = false;
    for (const auto& step : steps) {
      if (const auto* d = std::get_if<std::chrono::milliseconds>(&step.value)) {
        // A pause does not watch the receiver; a drop is noticed at the next send or gate.
        std::this_thread::sleep_for(*d);
        continue;
      }
      if (const auto* g = std::get_if<std::shared_ptr<FakeGate>>(&step.value)) {
        if (!(*g)->wait(tx)) {
          cancelled = true;
          break;
        }
        continue;
      }
      // An error item does not end the script: later steps are still sent.
      bool ok = std::holds_alternative<Event>(step.value) ? tx.send(std::get<Event>(step.value))
                                                           : tx.send_error(std::get<Error>(step.value));
      if (!ok) {
        cancelled = true;
        break;
      }
      // Counts events and errors accepted by the channel, not pauses or gates.
      progress->sent++;
    }
    if (cancelled) progress->cancelled++;
    // Raised last, so once wait_producers sees it, the sent and cancelled counts are final.
    progress->finished++;
  });
}

bool FakeProvider::wait_producers(std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (progress_->finished.load() < progress_->started.load()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vek::provider
