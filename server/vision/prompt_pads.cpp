/*
 * Rewrites a rendered prompt so that each template marker is repeated as often as its image needs,
 * then, once the text is token ids, checks the positions against the encoder output. The first
 * step copies the text between markers and records where each one stood, and those records then
 * shift the request's byte ranges to match the new text.
 */
#include "server/vision/prompt_pads.hpp"

#include <stdexcept>

namespace vnxp {
namespace {

// Half-open overlap test: a marker that only partly lies in a range counts as inside, one that
// merely touches its edge does not.
bool inside(const std::vector<ByteRange>& ranges, size_t begin, size_t end) {
  for (const ByteRange& r : ranges)
    if (begin < r.end && end > r.begin) return true;
  return false;
}

}  // namespace

ExpandedPrompt expand_image_pads(const std::string& prompt, const std::vector<ByteRange>& untrusted,
                                 const VisionSpec& s, const std::vector<int32_t>& counts) {
  const std::string& pad = s.image_pad_token;
  // An empty marker would match at offset 0 and the search would never advance.
  if (pad.empty()) throw std::runtime_error("vision spec has no image-pad marker");
  // Template-written markers: (original offset, bytes added after it).
  std::vector<std::pair<size_t, size_t>> grown;
  ExpandedPrompt out;
  size_t from = 0, image = 0;
  for (size_t at = prompt.find(pad); at != std::string::npos; at = prompt.find(pad, at + pad.size())) {
    // `from` stays put, so the next append copies this marker as ordinary text.
    if (inside(untrusted, at, at + pad.size())) continue;
    if (image >= counts.size())
      throw std::runtime_error("the prompt holds more image markers than the request has images (" +
                               std::to_string(counts.size()) + ")");
    // A zero or negative count removes the marker.
    const size_t n = counts[image] > 0 ? static_cast<size_t>(counts[image]) : 0;
    out.prompt.append(prompt, from, at - from);
    for (size_t k = 0; k < n; ++k) out.prompt += pad;
    from = at + pad.size();
    grown.emplace_back(at, n * pad.size());
    ++image;
  }
  if (image != counts.size())
    throw std::runtime_error("the chat template placed " + std::to_string(image) + " image markers for " +
                             std::to_string(counts.size()) + " images");
  out.prompt.append(prompt, from, std::string::npos);
  // An offset moves by what the markers before it gained (or lost).
  auto moved = [&](size_t offset) {
    // Signed, since a count of 0 makes the shift negative: a 13-byte marker with count 3 adds 26,
    // with count 0 it subtracts 13.
    int64_t shift = 0;
    for (const auto& [at, bytes] : grown)
      if (at < offset) shift += static_cast<int64_t>(bytes) - static_cast<int64_t>(pad.size());
    return static_cast<size_t>(static_cast<int64_t>(offset) + shift);
  };
  for (const ByteRange& r : untrusted) out.untrusted.push_back({moved(r.begin), moved(r.end)});
  return out;
}

std::vector<int32_t> checked_image_positions(const std::vector<int32_t>& ids, int32_t image_token_id,
                                             int64_t encoder_rows) {
  std::vector<int32_t> positions = image_token_positions(ids, image_token_id);
  if (static_cast<int64_t>(positions.size()) != encoder_rows)
    throw std::runtime_error("the prompt has " + std::to_string(positions.size()) + " image positions for " +
                             std::to_string(encoder_rows) + " encoder rows");
  return positions;
}

}  // namespace vnxp
