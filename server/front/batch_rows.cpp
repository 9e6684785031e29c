/*
 * Turns a chat request into a row of the worker's batch, blocks the calling thread until the row
 * is finished, and decides when that path applies.
 */
#include "server/front/batch_rows.h"

#include <memory>
#include <stdexcept>

#include "server/generate/batch.h"

namespace vnxp {

Generator batched_generator(InferenceWorker& worker, const ServerState& state, std::vector<int32_t> ids) {
  // The worker and state are held by reference and must outlive the generator; ids is its own
  // copy.
  return [&worker, &state, ids = std::move(ids)](const GenerateRequest& req, const TextSink& on_text,
                                                  GenerateStats* stats, const LogprobSink& on_lp) {
    auto row = std::make_shared<BatchSeq>(std::make_shared<const GenerateRequest>(req), state.tokenizer, on_text,
                                          on_lp, arch_new_row_state(state.config.architecture),
                                          generation_eos_ids(state.config), ids);
    worker.submit_batch(row).wait();
    // Stats are copied before the failure check, so a caller gets them even when this throws.
    if (stats) *stats = row->stats;
    if (row->failed.load()) throw std::runtime_error(row->failure);
  };
}

bool takes_batched_path(const InferenceWorker& worker) {
  return worker.lifecycle.load() == static_cast<uint32_t>(Lifecycle::Ready) && worker.batch_fn != nullptr &&
         worker.row_limit >= 2;
}

}  // namespace vnxp
