/*
 * Passes chunks from a generating thread to a connection thread through a queue under one mutex.
 * The sink's callbacks append or set flags and wake drain, which takes one chunk at a time. A
 * failed write or an overfull queue sets failed_ for good, which ends both sides. The sink holds
 * `this`, so the pipe must outlive it.
 */
#include "server/front/chunk_pipe.h"

#include <utility>

namespace vnxp {

ChunkSink ChunkPipe::sink(std::function<bool()> peer_alive) {
  ChunkSink s;
  s.write = [this](const std::string& chunk) {
    std::lock_guard lock(mu_);
    if (failed_) return false;
    // Reaching the limit exactly is allowed: with 60 bytes and 6-byte chunks, ten fit and the
    // eleventh fails the pipe.
    if (unsent_ + chunk.size() > max_unsent_) {
      failed_ = true;
      ready_.notify_all();
      return false;
    }
    unsent_ += chunk.size();
    chunks_.push_back(chunk);
    ready_.notify_all();
    return true;
  };
  s.is_writable = [this, alive = std::move(peer_alive)] {
    {
      std::lock_guard lock(mu_);
      if (failed_) return false;
    }
    return !alive || alive();
  };
  s.done = [this] {
    std::lock_guard lock(mu_);
    done_ = true;
    ready_.notify_all();
  };
  return s;
}

void ChunkPipe::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  ready_.notify_all();
}

bool ChunkPipe::drain(ChunkSink& out) {
  for (;;) {
    std::string chunk;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return failed_ || !chunks_.empty() || done_ || closed_; });
      if (failed_) return false;
      if (chunks_.empty()) {
        if (done_) {
          lock.unlock();
          out.done();
          return true;
        }
        return true;  // closed without done: the caller ends the answer
      }
      chunk = std::move(chunks_.front());
      chunks_.pop_front();
    }
    // Written without the lock: the generation goes on queueing meanwhile.
    const bool written = out.write(chunk);
    std::lock_guard lock(mu_);
    // Subtracted only after the write, so a chunk in flight still counts against the limit.
    unsent_ -= chunk.size();
    if (!written) {
      failed_ = true;
      return false;
    }
  }
}

bool ChunkPipe::ended() const {
  std::lock_guard lock(mu_);
  return done_;
}

}  // namespace vnxp
