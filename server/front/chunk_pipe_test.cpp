#include "server/front/chunk_pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vnxp {
namespace {

// A connection whose client reads nothing until `release` is fulfilled;
// then writes succeed or fail as `accept` says.
struct StalledConnection {
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};
  bool accept = true;
  std::mutex mu;
  std::vector<std::string> written;
  bool done = false;

  ChunkSink sink() {
    ChunkSink s;
    s.write = [this](const std::string& chunk) {
      released.wait();
      std::lock_guard lock(mu);
      if (accept) written.push_back(chunk);
      return accept;
    };
    s.done = [this] {
      std::lock_guard lock(mu);
      done = true;
    };
    return s;
  }
};

// The generation's writes never wait for the client: every chunk is queued
// while the connection is stalled, and then written in order, ended where
// the generation ended it. A client that fails a write, or falls too far
// behind, makes the generation's next write answer false.
TEST(ChunkPipe, TheGenerationNeverWaitsForTheClient) {
  struct Case {
    const char* name;
    int chunks;
    size_t max_unsent;
    bool accept;
    bool call_done;
    int queued;     // writes the generation saw accepted
    bool delivered; // drain's answer
  };
  const std::vector<Case> cases = {
      {"all fits", 50, 1 << 20, true, true, 50, true},
      {"ends without done", 5, 1 << 20, true, false, 5, true},
      {"falls too far behind", 50, 10 * 6, true, true, 10, false},
      {"client gone", 3, 1 << 20, false, true, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkPipe pipe(c.max_unsent);
    StalledConnection conn;
    conn.accept = c.accept;
    ChunkSink gen = pipe.sink();
    std::promise<int> produced;
    std::thread producer([&] {
      int queued = 0;
      for (int k = 0; k < c.chunks; ++k) {
        const std::string chunk = "chunk" + std::to_string(k % 10);
        if (!gen.write(chunk)) break;
        ++queued;
      }
      if (c.call_done) gen.done();
      produced.set_value(queued);
      pipe.close();
    });
    std::future<int> queued = produced.get_future();
    std::future<bool> delivered = std::async(std::launch::async, [&] {
      ChunkSink out = conn.sink();
      return pipe.drain(out);
    });
    // The generation finishes while the client has read nothing.
    ASSERT_EQ(queued.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the generation waited";
    EXPECT_EQ(queued.get(), c.queued);
    conn.release.set_value();
    EXPECT_EQ(delivered.get(), c.delivered);
    producer.join();
    if (c.accept && c.delivered) {
      ASSERT_EQ(conn.written.size(), static_cast<size_t>(c.chunks));
      for (int k = 0; k < c.chunks; ++k) EXPECT_EQ(conn.written[static_cast<size_t>(k)], "chunk" + std::to_string(k % 10));
      EXPECT_EQ(conn.done, c.call_done);
    } else {
      EXPECT_FALSE(conn.done);
      // Once the client is gone the generation is told so.
      EXPECT_FALSE(gen.write("more"));
      EXPECT_FALSE(gen.is_writable());
    }
  }
}

TEST(ChunkPipe, AClosedPeerStopsTheGeneration) {
  ChunkPipe pipe;
  bool alive = true;
  ChunkSink gen = pipe.sink([&] { return alive; });
  EXPECT_TRUE(gen.is_writable());
  alive = false;
  EXPECT_FALSE(gen.is_writable());
}

}  // namespace
}  // namespace vnxp
