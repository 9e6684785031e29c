// A streamed answer's chunks on their way from the generation, which only
// queues them, to the connection's own thread, which writes them: a client
// that stops reading holds its own connection thread, never the worker
// that generates for every request.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "server/front/answer_stream.h"

namespace vnxp {

// Unsent bytes one client may fall behind by before it counts as gone.
inline constexpr size_t kMaxUnsentStreamBytes = 4u << 20;

class ChunkPipe {
 public:
  explicit ChunkPipe(size_t max_unsent = kMaxUnsentStreamBytes) : max_unsent_(max_unsent) {}

  // The generation's side: `write` queues and answers at once (false once
  // the client is gone, or has fallen more than `max_unsent` bytes
  // behind); `is_writable` also asks `peer_alive` when set; `done` ends the
  // answer after what is queued.
  ChunkSink sink(std::function<bool()> peer_alive = {});
  // The generation has returned (with or without calling `done`).
  void close();

  // The connection's side: writes every queued chunk to `out` in order
  // until the pipe is closed and empty, or a write fails (the client is
  // gone, or did not take the chunk within the connection's write
  // deadline). Calls out.done() where the generation did. Answers whether
  // every chunk was written.
  bool drain(ChunkSink& out);
  // Whether the answer was ended with `done`.
  bool ended() const;

 private:
  const size_t max_unsent_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::string> chunks_;
  size_t unsent_ = 0;
  bool done_ = false;    // the generation called done
  bool closed_ = false;  // the generation has returned
  bool failed_ = false;  // the client is gone or too slow
};

}  // namespace vnxp
