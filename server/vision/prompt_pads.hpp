#pragma once
// The image markers of a rendered prompt. Only markers the chat template
// wrote count: the same text inside a byte range that came from the request
// (a user's message, a tool result) stays text, so nobody can forge image
// positions.
#include <cstdint>
#include <string>
#include <vector>

#include "server/tokenizer/tokenizer.h"
#include "server/vision/vision_spec.hpp"

namespace vnxp {

struct ExpandedPrompt {
  std::string prompt;
  std::vector<ByteRange> untrusted;  // the request's ranges, moved with the text
};

// Each image-pad marker outside `untrusted` becomes counts[k] markers (k the
// image's index, in order). Throws std::runtime_error when the template's
// markers do not number exactly counts.size().
ExpandedPrompt expand_image_pads(const std::string& prompt, const std::vector<ByteRange>& untrusted,
                                 const VisionSpec& s, const std::vector<int32_t>& counts);

// The prompt positions of the image-pad token, which must number the encoder's
// rows; a mismatch throws rather than answer without the images.
std::vector<int32_t> checked_image_positions(const std::vector<int32_t>& ids, int32_t image_token_id,
                                             int64_t encoder_rows);

}  // namespace vnxp
