#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "provider/event.hpp"
#include "provider/message.hpp"

namespace vek::provider {

// The one interface through which the agent talks to a language model.
// Operations may be called from any worker thread; implementations keep no
// thread-bound state.
class Provider {
 public:
  virtual ~Provider() = default;

  // A short lower-case label of the provider kind (for example "anthropic").
  virtual std::string_view name() const = 0;
  // The id of the provider that actually serves the requests.
  virtual std::string effective_provider_id() const = 0;
  // The model the next stream call uses.
  virtual std::string model() const = 0;
  // Later stream calls use the new model; a call under way is not affected.
  virtual void set_model(std::string model) = 0;
  // False: offer the model no tools at all.
  virtual bool supports_tools() const = 0;
  // Whether image blocks may be sent to this model.
  virtual bool supports_images() const = 0;
  // Called when a stream call will follow shortly: starts what it will send
  // over (a connection to the model's server) so that its set-up overlaps
  // the request's preparation. Nothing by default; never fails.
  virtual void connect_ahead() {}

  // Sends one conversation and returns the receiving end of its event
  // stream. The call blocks while the request is prepared (and, for clients
  // that send inside the call, sent); the arguments are not used after it
  // returns. An error means that no answer started; errors after that point
  // arrive as items of the stream.
  virtual Result<EventReceiver> stream(std::string_view system, const std::vector<ApiMessage>& messages,
                                       const std::vector<ToolDef>& tools,
                                       std::optional<std::string> session_id,
                                       std::optional<uint32_t> max_tokens) = 0;
};

using ProviderPtr = std::unique_ptr<Provider>;

}  // namespace vek::provider
