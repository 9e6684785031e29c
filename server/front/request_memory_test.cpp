/*
 * Checks the JSON memory estimate against real heap use, and the pool's accounting of what
 * requests hold. For the first, the global allocation operators are replaced in this whole program
 * and count while a per-thread flag is set, which happens only around the measured call. The
 * second drives three charges on one small pool through a fixed sequence, where each step depends
 * on the total left by the one before.
 */
#include "server/front/request_memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "server/front/chat_request.h"
#include "server/json/json.h"

// The bytes this thread holds on the heap while `counting` is set, and the
// most it held: what reading a text as JSON really takes.
namespace {
// Per thread, so allocations made by other threads never enter a measurement.
thread_local bool counting = false;
thread_local long long live = 0;
thread_local long long peak = 0;
}  // namespace

void* operator new(std::size_t n) {
  // malloc(0) may return null, which would look like a failure here; operator new must give a
  // non-null pointer even for 0 bytes.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (counting) {
    // Counts the block's usable size, which can exceed `n`; delete can ask for the same figure
    // without being told the size.
    live += static_cast<long long>(malloc_usable_size(p));
    peak = std::max(peak, live);
  }
  return p;
}
void operator delete(void* p) noexcept {
  // The size must be read before the block is freed.
  if (p != nullptr && counting) live -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
// Sized deletes must come through the counting version too, or `live` would only grow.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace vnxp {
namespace {

// Resets the counters before counting starts, so each result stands alone. Blocks still held when
// `work` returns stay in the peak, and freeing them later is not counted.
long long peak_heap_of(const std::function<void()>& work) {
  live = peak = 0;
  counting = true;
  work();
  counting = false;
  return peak;
}

// The separator goes before every item but the first: "[", "0", "]" with n = 3 gives "[0,0,0]".
std::string repeated(const std::string& open, const std::string& item, const std::string& close, int n,
                     const std::string& sep = ",") {
  std::string t = open;
  for (int k = 0; k < n; ++k) t += (k ? sep : "") + item;
  return t + close;
}

// The estimate is never below what reading the text builds, whatever shape
// the text has: many small values, many members, deep nesting, long texts.
TEST(RequestMemory, ParsedJsonEstimateCoversWhatParsingHolds) {
  std::vector<std::string> texts;
  for (int n : {1, 10, 1000, 20000}) {
    texts.push_back(repeated("[", "0", "]", n));
    texts.push_back(repeated("[", "[]", "]", n));
    texts.push_back(repeated("[", "{}", "]", n));
    texts.push_back(repeated("[", "\"\"", "]", n));
    texts.push_back(repeated("[", "true", "]", n));
    texts.push_back(repeated("[", "[0,1]", "]", n));
    texts.push_back(repeated("[", "{\"a\":0}", "]", n));
    texts.push_back(repeated("[", "\"a longer string than fits inline\"", "]", n));
    // Escapes make the text longer than its value: these 8 characters between the quotes stand for
    // 2.
    texts.push_back(repeated("[", "\"\\u0041\\n\"", "]", n));
    std::string members = "{";
    for (int k = 0; k < n; ++k) members += (k ? ",\"k" : "\"k") + std::to_string(k) + "\":0";
    texts.push_back(members + "}");
    std::string keys = "{";
    // Keys of 17 characters or more, beside the short ones above, so that key storage weighs in as
    // well.
    for (int k = 0; k < n; ++k) keys += (k ? ",\"key number " : "\"key number ") + std::to_string(k) + " here\":[]";
    texts.push_back(keys + "}");
    // Nesting stops at 500 levels, even when n is 20000.
    texts.push_back(std::string(std::min(n, 500), '[') + std::string(std::min(n, 500), ']'));
    texts.push_back("{\"messages\":[{\"role\":\"user\",\"content\":\"" + std::string(static_cast<size_t>(n) * 50, 'x') +
                    "\"}]}");
  }
  for (const std::string& text : texts) {
    // Declared outside the measured call so that the finished value is still alive when the peak
    // is read.
    json::Value kept;
    const long long held = peak_heap_of([&] { kept = json::parse(text); });
    // Only the lower side is checked: the estimate may be far above the real use, but never below
    // it.
    EXPECT_GE(static_cast<long long>(parsed_json_bytes(text)), held) << text.substr(0, 60);
  }
}

TEST(RequestMemory, ChargesAreRefusedOrHeldAndGivenBack) {
  constexpr uint64_t kCapacity = 1000;
  struct Step {
    int request;  // which of three requests charges
    uint64_t bytes;
    const char* outcome;  // "held", "busy" (503) or "too large" (400)
    uint64_t in_use_after;
  };
  // "too large" weighs a request's own total, "busy" the pool's. Request 0 holds 400, so 700 more
  // makes 1100 of 1000 and can never fit; request 2 holds nothing, so its 200 fails only because
  // 900 are in use. Refused steps must leave the total unchanged.
  const std::vector<Step> steps = {
      {0, 400, "held", 400},      {1, 500, "held", 900},       {2, 200, "busy", 900},
      {2, 1001, "too large", 900}, {0, 700, "too large", 900}, {2, 100, "held", 1000},
      {2, 1, "busy", 1000},
  };
  RequestMemory pool(kCapacity);
  std::vector<RequestMemory::Charge> charges;
  for (int k = 0; k < 3; ++k) charges.emplace_back(pool);
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "request " << s.request << " charging " << s.bytes);
    // Stays "held" unless add throws.
    std::string outcome = "held";
    try {
      charges[static_cast<size_t>(s.request)].add(s.bytes, "body");
    } catch (const ServerBusy& e) {
      outcome = "busy";
      EXPECT_NE(std::string(e.what()).find("body"), std::string::npos) << e.what();
    } catch (const BadRequest& e) {
      outcome = "too large";
      EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
    }
    EXPECT_EQ(outcome, s.outcome);
    EXPECT_EQ(pool.in_use(), s.in_use_after);
  }
  // A request that ends gives back all it held; a moved charge is held once.
  RequestMemory::Charge moved = std::move(charges[1]);
  EXPECT_EQ(pool.in_use(), 1000u);
  charges.clear();
  // Requests 0 and 2 return 400 and 100; the moved-from charge returns nothing, so the 500 now in
  // `moved` remain.
  EXPECT_EQ(pool.in_use(), 500u);
  // Assigning over a charge must first give back what it held.
  moved = RequestMemory::Charge(pool);
  EXPECT_EQ(pool.in_use(), 0u);
}

}  // namespace
}  // namespace vnxp
