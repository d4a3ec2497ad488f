/*
 * Has a Python script write ONNX model pairs, either one pair or a batch in a single run. The
 * result paths are worked out here and not read back from the script, so its file names and folder
 * layout must match the ones built below. A script that cannot be run and one that ends
 * unsuccessfully give different errors, the second with its stderr.
 */
#include "support/synthetic_speaker_models.h"

#include "process/child_process.h"

namespace brisel_core::test_support {

std::expected<SpeakerModels, std::string> write_synthetic_speaker_models(const std::filesystem::path &dir,
                                                                         int dimension,
                                                                         const std::vector<std::string> &metadata_edits) {
  SpeakerModels models{dir / "segmentation.onnx", dir / "embedding.onnx"};
  // Debian's interpreter: the one python3-onnx is installed for.
  std::vector<std::string> args = {"/usr/bin/python3", BRISEL_SPEAKER_MODELS_SCRIPT, models.segmentation.string(),
                                   models.embedding.string(), std::to_string(dimension)};
  args.insert(args.end(), metadata_edits.begin(), metadata_edits.end());
  // The interpreter appears twice: as the program to run and as args[0], the child's own argv[0].
  auto ran = process::run("/usr/bin/python3", args,
                          process::RunOptions{.input = {}, .timeout = std::chrono::minutes(2)});
  if (!ran) {
    return std::unexpected("cannot run python3: " + ran.error());
  }
  if (!ran->success()) {
    return std::unexpected("make_speaker_models.py failed (" + ran->status_text() + "): " + ran->stderr_text);
  }
  return models;
}

std::expected<std::vector<SpeakerModels>, std::string> write_synthetic_speaker_model_variants(const std::filesystem::path &dir,
                                                                                           const std::vector<SpeakerModelVariant> &variants) {
  std::vector<std::string> args = {"/usr/bin/python3", BRISEL_SPEAKER_MODELS_SCRIPT, "--variants", dir.string()};
  std::vector<SpeakerModels> models;
  for (const auto &variant : variants) {
    std::string edits;
    for (const auto &edit : variant.edits) edits += (edits.empty() ? "" : ";") + edit;
    // One argument per variant: name "x", dimension 192 and edits "A=1" and "B=2" become
    // "x|192|A=1;B=2". Without edits the last field stays empty.
    args.push_back(variant.name + "|" + std::to_string(variant.dimension) + "|" + edits);
    // Pushed in the same pass as the argument, so models[i] belongs to variants[i].
    models.push_back({dir / variant.name / "segmentation.onnx", dir / variant.name / "embedding.onnx"});
  }
  // The time limit covers the whole batch, not each variant, so a much longer list may need more.
  auto ran = process::run("/usr/bin/python3", args, process::RunOptions{.input = {}, .timeout = std::chrono::minutes(5)});
  if (!ran) return std::unexpected("cannot run python3: " + ran.error());
  if (!ran->success()) return std::unexpected("make_speaker_models.py failed (" + ran->status_text() + "): " + ran->stderr_text);
  return models;
}

} // namespace brisel_core::test_support
