/*
 * Keeps the tables and hook slots through which the engine reaches a model family. Registration
 * fills them, mostly keyed by architecture name, and lookups hand back references or pointers into
 * them, or null or defaults for an unknown name. The tables are function-local statics, built on
 * first use, so a static registrar in another source file can run before this one's own statics
 * are initialised. The stream guard at the end uses atomics, because its check may be reached from
 * a thread other than the owner.
 */
#include "server/arch/registry.h"

#include <pthread.h>

#include <algorithm>
#include <stdexcept>

namespace vnxp {

// Defining these destructors out of line gives each base class's vtable one home, in this source
// file.
ArchRowState::~ArchRowState() = default;
ArchCacheSnapshot::~ArchCacheSnapshot() = default;

ArchRegistry::ArchRegistry() { entries_.max_load_factor(1.0f); }

ArchRegistry& ArchRegistry::instance() {
  static ArchRegistry registry;
  return registry;
}

void ArchRegistry::reg(const std::string& name, ForwardFn fn, ArchTraits traits) {
  // Replacing an entry assigns into the existing node, so a reference obtained earlier from get
  // then sees the new function.
  entries_[name] = Entry{std::move(fn), traits};
}

// The returned reference stays valid while more names are registered: unordered_map does not move
// its elements when it rehashes, and nothing here erases one.
const ForwardFn& ArchRegistry::get(const std::string& name) const {
  auto it = entries_.find(name);
  if (it != entries_.end()) return it->second.fn;
  std::string list;
  for (const auto& n : names()) list += (list.empty() ? "" : ", ") + n;
  // Registration happens in static objects that no other code refers to, so a linker may leave
  // them out of a static library; an empty list points to that.
  if (list.empty()) list = "(none \xE2\x80\x94 no arch pack registered; check -force_load)";
  throw std::runtime_error("ArchRegistry: unknown arch '" + name + "'; registered archs: " + list);
}

// An unknown name is not an error here. The default traits carry no checks and report that
// all-logits is not honoured.
ArchTraits ArchRegistry::traits(const std::string& name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? ArchTraits{} : it->second.traits;
}

std::vector<std::string> ArchRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [n, e] : entries_) out.push_back(n);
  // The map's iteration order is unspecified; sorting makes the list and the error message built
  // from it stable.
  std::sort(out.begin(), out.end());
  return out;
}

bool ArchRegistry::has(const std::string& name) const { return entries_.contains(name); }

ArchRegistrar::ArchRegistrar(const std::string& name, ForwardFn fn, ArchTraits traits) {
  ArchRegistry::instance().reg(name, std::move(fn), traits);
}

// An architecture that is not registered passes silently, since its default traits hold no check;
// get is what refuses it.
void arch_check_config(const ModelConfig& config) {
  const ArchTraits t = ArchRegistry::instance().traits(config.architecture);
  if (t.check_config) t.check_config(config);
}

void arch_check_weights(const ModelConfig& config, const WeightMap& weights) {
  const ArchTraits t = ArchRegistry::instance().traits(config.architecture);
  if (t.check_weights) t.check_weights(config, weights);
}

bool arch_honours_all_logits(const std::string& name) {
  return ArchRegistry::instance().traits(name).honours_all_logits;
}

namespace {

std::unordered_map<std::string, BatchCap>& batch_caps() {
  static std::unordered_map<std::string, BatchCap> caps = [] {
    std::unordered_map<std::string, BatchCap> m;
    m.max_load_factor(1.0f);
    return m;
  }();
  return caps;
}

// One set of slots serves the whole process and is not keyed by architecture, so a later
// registration of a function replaces the earlier one, whichever family made it.
struct Hooks {
  bool reset = false;
  bool all_logits = false;
  bool use_draft_cache = false;
  int64_t active_seq = 0;
  int32_t draft_exit_layer = -1;
  std::optional<mx::array> last_hidden;
  SnapshotFn snapshot;
  RestoreFn restore;
  std::function<void()> copy_to_draft;
  MtpDraftFn mtp_draft;
  std::function<void()> mtp_reset;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

}  // namespace

void arch_register_batch(const std::string& name, BatchForwardFn fn, RowStateFactory make_state) {
  batch_caps()[name] = BatchCap{std::move(fn), std::move(make_state)};
}

const BatchForwardFn* arch_batch_fn(const std::string& name) {
  auto& caps = batch_caps();
  auto it = caps.find(name);
  // The pointer leads into the table, where entries are never erased, so it stays usable after
  // later registrations.
  return it == caps.end() ? nullptr : &it->second.fn;
}

// Returns an empty pointer both for an unknown name and for a family registered without a state
// factory, so the caller must test it before use.
std::shared_ptr<ArchRowState> arch_new_row_state(const std::string& name) {
  auto& caps = batch_caps();
  auto it = caps.find(name);
  if (it == caps.end() || !it->second.make_state) return {};
  return it->second.make_state();
}

bool arch_supports_batch(const std::string& name) { return batch_caps().contains(name); }

// These addresses point into a static object and hold for the life of the process, so a caller may
// keep them.
bool* arch_reset_flag() { return &hooks().reset; }
bool* arch_all_logits_flag() { return &hooks().all_logits; }
bool* arch_use_draft_cache() { return &hooks().use_draft_cache; }
int64_t* arch_active_seq() { return &hooks().active_seq; }
int32_t* arch_draft_exit_layer() { return &hooks().draft_exit_layer; }

void arch_register_snapshot_fns(SnapshotFn snapshot, RestoreFn restore) {
  hooks().snapshot = std::move(snapshot);
  hooks().restore = std::move(restore);
}

std::shared_ptr<ArchCacheSnapshot> arch_snapshot() {
  auto& h = hooks();
  // The null result also covers a family without snapshots; arch_restore ignores null, so the two
  // can be paired without a check.
  return h.snapshot ? h.snapshot() : nullptr;
}

void arch_restore(const std::shared_ptr<ArchCacheSnapshot>& snap) {
  auto& h = hooks();
  if (snap && h.restore) h.restore(snap);
}

namespace {
// Unlike the single hook slots, this is a list: each registration adds a function, and one
// registered twice runs twice.
std::vector<std::function<void()>>& release_fns() {
  static std::vector<std::function<void()>> fns;
  return fns;
}
}  // namespace

void arch_register_release_fn(std::function<void()> fn) { release_fns().push_back(std::move(fn)); }

void arch_release_model() {
  // An exception from one function ends the loop, and those after it do not run.
  for (const auto& fn : release_fns()) fn();
}

void arch_register_copy_cache_fn(std::function<void()> fn) { hooks().copy_to_draft = std::move(fn); }

void arch_copy_to_draft() {
  auto& h = hooks();
  if (h.copy_to_draft) h.copy_to_draft();
}

void arch_set_last_hidden(const mx::array& h) {
  auto& slot = hooks().last_hidden;
  // When the slot already shares its descriptor with h, storing it again would change nothing.
  if (slot && slot->desc() == h.desc()) return;
  slot = h;
}

// Returns the slot itself, so a caller can clear it as well as read it; it is empty until a
// forward stores something.
std::optional<mx::array>& arch_last_hidden() { return hooks().last_hidden; }

void arch_register_mtp_draft_fn(MtpDraftFn fn) { hooks().mtp_draft = std::move(fn); }
void arch_register_mtp_reset_fn(std::function<void()> fn) { hooks().mtp_reset = std::move(fn); }
bool arch_has_mtp_draft() { return static_cast<bool>(hooks().mtp_draft); }

std::vector<mx::array> arch_mtp_draft(const mx::array& a, const mx::array& b, const WeightMap& weights,
                                      const ModelConfig& config) {
  auto& h = hooks();
  // A missing draft function throws here, whereas a missing reset function is ignored below;
  // arch_has_mtp_draft tells a caller beforehand.
  if (!h.mtp_draft) throw std::runtime_error("MTP draft function is not registered");
  return h.mtp_draft(a, b, weights, config);
}

void arch_reset_mtp_draft() {
  auto& h = hooks();
  if (h.mtp_reset) h.mtp_reset();
}

std::atomic<uint64_t>& stream_owner_slot() {
  static std::atomic<uint64_t> slot{0};
  return slot;
}

std::atomic<uint32_t>& stream_affinity_violations() {
  static std::atomic<uint32_t> count{0};
  return count;
}

// The system may reuse a thread id once its thread has ended, so the stored owner means something
// only while that thread lives.
uint64_t current_thread_id() { return static_cast<uint64_t>(pthread_self()); }

// A plain store: a later claim from another thread takes ownership over without complaint.
void claim_stream_owner() { stream_owner_slot().store(current_thread_id(), std::memory_order_seq_cst); }

void assert_stream_owner(const std::string& where) {
  // The acquire load pairs with the store in claim_stream_owner, so a thread that sees the owner
  // also sees what was written before the claim.
  const uint64_t owner = stream_owner_slot().load(std::memory_order_acquire);
  if (owner == 0) return;
  if (owner != current_thread_id()) {
    // Counting before the throw leaves a trace even when a caller swallows the exception. Relaxed
    // order is enough, because the count guards no other data.
    stream_affinity_violations().fetch_add(1, std::memory_order_relaxed);
    throw std::runtime_error("varnix stream-affinity violation at '" + where +
                             "': MLX op ran off the stream-owning worker thread. MLX streams are thread-local; "
                             "dispatch this op via InferenceWorker::submit()/submit_batch(). See PLAN12 10.87.");
  }
}

// Each thread has its own pointer, null at first, so the engine must set it on the thread that
// runs the prefill.
thread_local std::optional<VisionForwardData>* g_vision_fwd = nullptr;

}  // namespace vnxp

namespace vnxp {

namespace {

std::unordered_map<std::string, ArchKvAccess>& kv_access_table() {
  static std::unordered_map<std::string, ArchKvAccess> table;
  return table;
}

}  // namespace

void arch_register_kv_access(const std::string& name, ArchKvAccess access) {
  // Registering the same name again replaces its access functions in place.
  kv_access_table()[name] = std::move(access);
}

const ArchKvAccess* arch_kv_access(const std::string& name) {
  auto& t = kv_access_table();
  auto it = t.find(name);
  // Null means the name was never registered; the individual functions inside a found entry are
  // not examined here.
  return it == t.end() ? nullptr : &it->second;
}

}  // namespace vnxp

namespace vnxp {

namespace {

std::unordered_map<std::string, ArchPrefixReuse>& prefix_reuse_table() {
  static std::unordered_map<std::string, ArchPrefixReuse> t;
  return t;
}

std::unordered_map<std::string, RowKvAccessFn>& row_kv_access_table() {
  static std::unordered_map<std::string, RowKvAccessFn> table;
  return table;
}

}  // namespace

void arch_register_prefix_reuse(const std::string& name, ArchPrefixReuse reuse) {
  // Stored as given: members a family leaves unset stay empty, and a caller has to test the
  // optional ones.
  prefix_reuse_table()[name] = std::move(reuse);
}

const ArchPrefixReuse* arch_prefix_reuse(const std::string& name) {
  auto& t = prefix_reuse_table();
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second;
}

void arch_register_row_kv_access(const std::string& name, RowKvAccessFn fn) {
  row_kv_access_table()[name] = std::move(fn);
}

const RowKvAccessFn* arch_row_kv_access(const std::string& name) {
  auto& t = row_kv_access_table();
  auto it = t.find(name);
  // An entry holding an empty function also counts as none, so a non-null result can be called
  // without a further test.
  return it == t.end() || !it->second ? nullptr : &it->second;
}

}  // namespace vnxp
