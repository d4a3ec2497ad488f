/*
 * Builds model folders on disk for tests: each fixture yields data files and a JSON spec.
 * write_tolmar_models prepares these for every fixture first, then starts the Python script once
 * with all spec paths as arguments, so one interpreter start serves the whole batch. The .npy
 * helpers lay out the bytes by hand, so a caller can choose the header text and major version
 * itself.
 */
#include "support/tolmar_model.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "process/child_process.h"
#include "support/files.h"

#ifndef BRISEL_TOLMAR_GRAPHS_SCRIPT
#error "BRISEL_TOLMAR_GRAPHS_SCRIPT must name tolmar_graphs.py"
#endif

namespace brisel_core::test_support {

namespace fs = std::filesystem;

std::vector<float> one_hot(std::size_t vocab, std::int64_t id) {
  std::vector<float> row(vocab, 0.0f);
  // A negative id turns into a huge index, so at() throws for it just as for an id past the
  // vocabulary.
  row.at(static_cast<std::size_t>(id)) = 10.0f;
  return row;
}

std::string npy_bytes(const std::string& header, int major, const std::string& payload) {
  std::string out = "\x93NUMPY";
  out.push_back(static_cast<char>(major));
  out.push_back(0);
  const auto n = static_cast<std::uint32_t>(header.size());
  // The header length goes low byte first, in two bytes for major 1 and four otherwise: 118
  // becomes 0x76 0x00.
  out.push_back(static_cast<char>(n & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  if (major != 1) {
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 24) & 0xFF));
  }
  return out + header + payload;
}

void write_npy_f32(const fs::path& file, std::size_t rows, std::size_t columns, const std::vector<float>& values) {
  std::string payload(values.size() * 4, '\0');
  // Copies the floats in host byte order, which must be little-endian to match the '<f4' of the
  // header.
  std::memcpy(payload.data(), values.data(), payload.size());
  // Doubled braces are literal ones to fmt. The padding makes the 10 leading bytes, the header and
  // its newline fill a multiple of 64: a 4 by 257 shape gives 61 characters, so 56 spaces lift 72
  // to 128.
  std::string header = fmt::format("{{'descr': '<f4', 'fortran_order': False, 'shape': ({}, {}), }}", rows, columns);
  while ((10 + header.size() + 1) % 64 != 0) header.push_back(' ');
  header.push_back('\n');
  write_file(file, npy_bytes(header, 1, payload));
}

void write_tolmar_data(const TolmarFixture& m) {
  std::vector<float> filters(m.n_mels * 257);
  // Values repeat every 101 entries and run from 0 to 0.1; entry 3 is 111 % 101 = 10, so 0.01.
  for (std::size_t i = 0; i < filters.size(); ++i) filters[i] = static_cast<float>((i * 37) % 101) / 1000.0f;
  write_npy_f32(m.folder / "mel_filters.npy", m.n_mels, 257, filters);
  nlohmann::json vocab = nlohmann::json::object();
  // A piece listed twice keeps only its last id here, while the spec still counts both.
  for (std::size_t id = 0; id < m.pieces.size(); ++id) vocab[m.pieces[id]] = id;
  write_file(m.folder / "tokenizer.json", nlohmann::json{{"model", {{"type", "BPE"}, {"vocab", vocab}}}}.dump());
  write_file(m.folder / "config.json",
             nlohmann::json{{"transf_decoder",
                             {{"config_dict", {{"num_layers", m.layers}, {"num_attention_heads", m.heads}, {"hidden_size", m.heads * m.head_width}}}}}}
                 .dump());
  write_file(m.folder / "generation_config.json", nlohmann::json{{"decoder_start_token_id", m.start_id}, {"eos_token_id", m.end_id}}.dump());
}

namespace {

// NaN and the infinities are not JSON; Python's reader takes these words.
std::string json_number(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", v);
}

// The script's spec of one folder, written beside it.
std::filesystem::path write_spec(const TolmarFixture& m) {
  std::string rows;
  for (const auto& row : m.logits) {
    std::string steps;
    for (const auto& step : row) {
      std::string values;
      for (float v : step) values += (values.empty() ? "" : ",") + json_number(v);
      steps += (steps.empty() ? "[" : ",[") + values + "]";
    }
    rows += (rows.empty() ? "[" : ",[") + steps + "]";
  }
  // The spec is named after the folder, so fixtures that share a parent need different folder
  // names.
  const fs::path spec = m.folder.parent_path() / (m.folder.filename().string() + ".spec.json");
  // The folder goes through dump() because a path may hold characters JSON must escape; encoder
  // and decoder are inserted as they are.
  write_file(spec, fmt::format(R"({{"out": {}, "n_mels": {}, "layers": {}, "heads": {}, "head_width": {}, "vocab": {}, "bad_token": {},)"
                               R"( "encoder": "{}", "decoder": "{}", "logits": [{}]}})",
                               nlohmann::json(m.folder.string()).dump(), m.n_mels, m.layers, m.heads, m.head_width, m.pieces.size(),
                               m.bad_token, m.encoder, m.decoder, rows));
  return spec;
}

}  // namespace

std::expected<void, std::string> write_tolmar_models(const std::vector<TolmarFixture>& models) {
  std::vector<std::string> args{"/usr/bin/python3", BRISEL_TOLMAR_GRAPHS_SCRIPT};
  for (const auto& m : models) {
    write_tolmar_data(m);
    args.push_back(write_spec(m).string());
  }
  process::RunOptions options;
  options.timeout = std::chrono::minutes(5);
  auto run = process::run(args[0], args, options);
  if (!run) return std::unexpected(run.error());
  // The script's stderr joins the message so that a Python traceback reaches the caller.
  if (!run->success()) return std::unexpected(run->status_text() + ": " + run->stderr_text);
  return {};
}

}  // namespace brisel_core::test_support
