// Chat generation as a row of the worker's shared batched decode.
#pragma once

#include <cstdint>
#include <vector>

#include "server/front/answer_stream.h"
#include "server/front/worker.h"

namespace vnxp {

// The calling HTTP thread submits the request as a row of `worker`'s
// shared decode and waits while the worker runs the sinks inside its
// steps. `ids` is the prompt already encoded. A row that a failed pass
// retired throws that pass's message, as a failed serial generation does,
// so its answer is an error and never looks finished.
Generator batched_generator(InferenceWorker& worker, const ServerState& state, std::vector<int32_t> ids);

// Whether a request joins the shared batched decode: the model is ready and
// can batch, and the worker takes two rows or more (with one row the serial
// path, which also reuses the previous request's live cache, serves it
// better).
bool takes_batched_path(const InferenceWorker& worker);

}  // namespace vnxp
