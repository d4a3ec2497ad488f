// The arithmetic of greedy token-and-duration decoding, apart from the graphs: choosing a token
// or a duration from logits, a token's probability, how far one step moves, and the clean-up of
// the spaces in the joined token texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brisel_core::engines::parakeet::model {

// The frames a duration index 0..4 advances by.
inline constexpr std::size_t kDurations[] = {0, 1, 2, 3, 4};
// Tokens emitted at one encoder frame before decoding moves on.
inline constexpr std::size_t kMaxTokensPerFrame = 3;
// Seconds of audio per encoder frame.
inline constexpr float kFrameSeconds = 0.08f;

// The index of the largest value, scanning in order: a value replaces the running best unless the
// best is strictly greater, so ties go to the later index and a NaN both takes the place and
// gives it up to the next value. 0 for an empty list.
std::size_t argmax(std::span<const float> values);

// The softmax probability of `token` among `logits` (all token logits, blank included), summed in
// 32-bit floats; never above 1, and 0 when any logit is NaN, the token's or the largest logit is
// infinite, or the sum is not a positive finite number.
float token_probability(std::span<const float> logits, std::size_t token);

// Where decoding goes after one step at a frame.
struct Advance {
  std::size_t frames = 0;     // added to the frame index
  bool reset_emitted = true;  // the count of tokens emitted at the frame starts again
};

// One step's move: a predicted duration (at least two duration logits) of 1..4 moves that many
// frames, one above 4 moves one frame; duration 0, or no prediction, stays on the frame only
// while a non-blank token was emitted there and fewer than three so far.
Advance advance_after(std::span<const float> duration_logits, bool blank, std::size_t emitted_at_frame);

// The joined token texts with their spaces cleaned: a white-space character first in the text or
// not followed by a word character is dropped, any other becomes one ordinary space (Unicode
// white space and word boundaries).
std::string clean_decoded_spaces(std::string_view joined);

}  // namespace brisel_core::engines::parakeet::model
