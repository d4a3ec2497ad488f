/*
 * Has a Python script write small model folders, and builds the waveform their graphs read as
 * logits. A frame holds blocks of token logits followed by duration logits: the constructor gives
 * every block a default step, then set and emit overwrite the block meant for one step. The script
 * and the waveform must be given the same sizes, or a step reads another place than the one
 * written.
 */
#include "support/parakeet_graphs.h"

#include <fmt/format.h>

#include <fstream>

#include "process/child_process.h"

#ifndef BRISEL_PARAKEET_GRAPHS_SCRIPT
#error "BRISEL_PARAKEET_GRAPHS_SCRIPT must name parakeet_graphs.py"
#endif

namespace brisel_core::test_support {

namespace {

const char* name_of(ParakeetGraphs::JointBatch batch) {
  switch (batch) {
    case ParakeetGraphs::JointBatch::One: return "one";
    case ParakeetGraphs::JointBatch::FixedTwo: return "fixed2";
    case ParakeetGraphs::JointBatch::DynamicTwo: return "dynamic2";
  }
  return "one";
}

const char* name_of(ParakeetGraphs::State state) {
  switch (state) {
    case ParakeetGraphs::State::ThreeD: return "ok";
    case ParakeetGraphs::State::RankTwo: return "rank2";
    case ParakeetGraphs::State::DynamicFirst: return "dynamic";
    case ParakeetGraphs::State::MissingSecond: return "missing2";
  }
  return "ok";
}

// A JSON string of a path; test folders hold no quotes or backslashes, but escape them anyway.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::expected<void, std::string> write_parakeet_graphs(const std::vector<ParakeetGraphs>& sets) {
  std::vector<std::string> args{"/usr/bin/python3", BRISEL_PARAKEET_GRAPHS_SCRIPT};
  for (const auto& g : sets) {
    // Each set becomes one JSON object in an argument of its own. Doubled braces are fmt's escape
    // for literal ones, and its true and false for a bool are valid JSON as they stand.
    args.push_back(fmt::format(R"({{"out": {}, "tokens": {}, "durations": {}, "blocks": {}, "frame": {}, "length_extra": {}, )"
                               R"("features_lens": {}, "joint_batch": "{}", "state": "{}", "plain": {}}})",
                               quoted(g.folder.string()), g.tokens, g.durations, g.blocks, g.frame, g.length_extra, g.features_lens,
                               name_of(g.joint_batch), name_of(g.state), g.plain));
  }
  process::RunOptions options;
  options.timeout = std::chrono::minutes(5);
  auto run = process::run(args[0], args, options);
  // A run that gave no result and a script that ended badly are told apart; the second brings the
  // script's error output.
  if (!run) return std::unexpected(run.error());
  if (!run->success()) return std::unexpected(run->status_text() + ": " + run->stderr_text);
  return {};
}

void write_parakeet_vocab(const std::filesystem::path& folder, const std::vector<std::string>& lines) {
  std::filesystem::create_directories(folder);
  std::ofstream out(folder / "vocab.txt", std::ios::binary | std::ios::trunc);
  for (const auto& line : lines) out << line << '\n';
}

ParakeetWaveform::ParakeetWaveform(const ParakeetGraphs& graphs, std::size_t frames, std::int32_t blank)
    : graphs_(graphs), blank_(blank), samples_(frames * graphs.frame, 0.0f) {
  // Blocks lie one after another from the frame's start, so blocks * (tokens + durations) must fit
  // in the samples per frame. By default that is 1 * (6 + 5) = 11 of 1280; the rest stay 0.
  const std::size_t block = graphs.tokens + graphs.durations;
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t b = 0; b < graphs.blocks; ++b) {
      float* logits = samples_.data() + f * graphs.frame + b * block;
      logits[static_cast<std::size_t>(blank)] = 10.0f;
      if (graphs.durations > 1) logits[graphs.tokens + 1] = 10.0f;
    }
  }
}

void ParakeetWaveform::set(std::size_t frame, std::size_t emitted, std::int32_t previous, const std::vector<float>& token_logits,
                           const std::vector<float>& duration_logits) {
  const std::size_t block = graphs_.tokens + graphs_.durations;
  // With 6 tokens, 5 durations and 12 blocks, one emitted token and previous 3 give (1 * 6 + 3) %
  // 12 = 9, so the block starts 99 samples into the frame. Steps whose sums agree modulo the block
  // count share a block, and a later write replaces an earlier one. previous must not be negative.
  const std::size_t index = (emitted * graphs_.tokens + static_cast<std::size_t>(previous)) % graphs_.blocks;
  float* logits = samples_.data() + frame * graphs_.frame + index * block;
  // Clearing removes the default blank and leaves 0 wherever a given vector is short. Neither
  // vector may be longer than its part of the block.
  std::fill(logits, logits + block, 0.0f);
  std::copy(token_logits.begin(), token_logits.end(), logits);
  std::copy(duration_logits.begin(), duration_logits.end(), logits + graphs_.tokens);
}

void ParakeetWaveform::emit(std::size_t frame, std::size_t emitted, std::int32_t previous, std::int32_t token, std::size_t duration) {
  std::vector<float> tokens(graphs_.tokens, 0.0f);
  tokens[static_cast<std::size_t>(token)] = 10.0f;
  std::vector<float> durations(graphs_.durations, 0.0f);
  // An index past the last duration leaves them all 0, which also covers a graph without duration
  // logits.
  if (duration < durations.size()) durations[duration] = 10.0f;
  set(frame, emitted, previous, tokens, durations);
}

}  // namespace brisel_core::test_support
