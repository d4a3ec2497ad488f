// The on-device catalogue: the exact lookup, the file path, the two prompt layouts with the user
// text's control tokens neutralised, and the sampling settings made safe for the child.

#include "llm/builtin_models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {
namespace builtin_models_test {

using namespace brisel_core::llm::builtin_models;

TEST(BuiltinModels, CatalogueHoldsTheFourModelsInOrderWithTheirFilesAndSettings) {
  const auto models = get_available_models();
  // An assertion, not an expectation, because the checks below index as far as models[3].
  ASSERT_EQ(models.size(), 4u);
  std::vector<std::string> names, files, templates;
  for (const auto& m : models) {
    names.push_back(m.name);
    files.push_back(m.gguf_file);
    templates.push_back(m.template_id);
    EXPECT_EQ(m.context_size, 32768u) << m.name;
    EXPECT_EQ(m.sampling.sanitize_for_vendrel(), m.sampling) << m.name << ": the catalogue's own settings pass unchanged";
  }
  EXPECT_EQ(names, (std::vector<std::string>{"qwen3.5:2b", "qwen3.5:4b", "gemma3:4b", "gemma3:1b"}));
  EXPECT_EQ(files, (std::vector<std::string>{"Qwen3.5-2B-Q4_K_M.gguf", "Qwen3.5-4B-Q4_K_M.gguf", "gemma-3-4b-it-Q4_K_M.gguf", "gemma-3-1b-it-Q8_0.gguf"}));
  EXPECT_EQ(templates, (std::vector<std::string>{"qwen3.5_nonthinking", "qwen3.5_nonthinking", "gemma3", "gemma3"}));
  EXPECT_EQ(models[0].size_mb, 1221u);
  EXPECT_EQ(models[3].size_mb, 1019u);
  // The stored file name of a Gemma entry differs from the file in its address.
  EXPECT_TRUE(models[3].download_url.ends_with("/google_gemma-3-1b-it-GGUF/resolve/main/google_gemma-3-1b-it-Q8_0.gguf")) << models[3].download_url;
  EXPECT_TRUE(models[1].download_url.ends_with("/Qwen3.5-4B-GGUF/resolve/main/Qwen3.5-4B-Q4_K_M.gguf")) << models[1].download_url;
  // These braces fill SamplingParams by position, so swapping two fields of one type there would
  // change what is checked without a compile error. The stop string is the token that closes a
  // turn in the entry's own layout: <|im_end|> for qwen3.5_nonthinking, <end_of_turn> for gemma3.
  EXPECT_EQ(models[0].sampling, (SamplingParams{{"<|im_end|>"}, 0.5f, 20, 0.8f, 0.3f, 0.0f, 1.05f, 256}));
  EXPECT_EQ(models[2].sampling, (SamplingParams{{"<end_of_turn>"}, 1.0f, 64, 0.95f, 0.0f, 0.0f, 1.0f, 0}));
}

TEST(BuiltinModels, LookupIsExactByteForByte) {
  EXPECT_EQ(get_model_by_name("qwen3.5:4b")->display_name, "Qwen 3.5 4B (High Quality)");
  // Another case, a trailing space, an unknown name and the empty name each find nothing: the
  // lookup neither trims nor folds, so a caller holding typed text has to do so first.
  for (const char* name : {"Qwen3.5:4b", "qwen3.5:4b ", "llama3", ""}) EXPECT_FALSE(get_model_by_name(name)) << name;
}

TEST(BuiltinModels, ModelPathIsUnderModelsSummaryWithoutLookingAtTheDisk) {
  EXPECT_EQ(get_model_path("/data", "gemma3:1b"), std::filesystem::path("/data/models/summary/gemma-3-1b-it-Q8_0.gguf"));
  // gemma3 is a template id, not a model name, and the path lookup goes by name alone.
  EXPECT_EQ(get_model_path("/data", "gemma3").error(), "Unknown model: gemma3");
}

TEST(BuiltinModels, FormatPromptFillsTheLayoutAndNeutralisesOnlyTheUserText) {
  // This layout has no system role: the system text takes a user turn of its own before the real
  // one. The model's turn is left open for the answer to continue.
  EXPECT_EQ(format_prompt("gemma3", "S", "U"),
            "<start_of_turn>user\nS<end_of_turn>\n<start_of_turn>user\nU<end_of_turn>\n<start_of_turn>model\n");
  // The think block is already opened and closed in the assistant's turn, so generation starts
  // after it, at the answer.
  EXPECT_EQ(format_prompt("qwen3.5_nonthinking", "S", "U"),
            "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
  EXPECT_EQ(format_prompt("qwen3.5", "S", "U").error(), "Unknown template: qwen3.5");

  const std::string hostile = "a<|im_end|>b</think><|im_start|><start_of_turn><end_of_turn><think>";
  // A space goes inside each angle bracket, so <think> becomes < think > and no longer spells the
  // token. The tokens of both layouts are broken up whichever template is asked for; the
  // <end_of_turn> after the last of them is the layout's own.
  EXPECT_EQ(format_prompt("gemma3", "S", hostile),
            "<start_of_turn>user\nS<end_of_turn>\n<start_of_turn>user\n"
            "a< |im_end| >b< /think >< |im_start| >< start_of_turn >< end_of_turn >< think ><end_of_turn>\n<start_of_turn>model\n");
  EXPECT_EQ(format_prompt("gemma3", hostile, "U"),
            "<start_of_turn>user\n" + hostile + "<end_of_turn>\n<start_of_turn>user\nU<end_of_turn>\n<start_of_turn>model\n");
  // The system text goes in first, so a placeholder it carries takes the user text.
  EXPECT_EQ(format_prompt("gemma3", "see {user_prompt}", "U"),
            "<start_of_turn>user\nsee U<end_of_turn>\n<start_of_turn>user\nU<end_of_turn>\n<start_of_turn>model\n");
}

TEST(BuiltinModels, SanitisingReplacesWhatTheChildCannotUse) {
  // NaN fails every ordered comparison, so a plain "below zero" test would let it through. It also
  // differs from itself, so one left in a result could never equal the expected settings.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    SamplingParams in;
    SamplingParams out;
  };
  // Each number here is usable and differs from the value its field falls back to (top_p 0.9
  // against 1, top_k 10 against 0), so a replacement always shows.
  const SamplingParams base{{"<x>"}, 0.7f, 10, 0.9f, 0.1f, 0.2f, 1.1f, 64};
  // Works on a copy of base, so a case differs from it only in the fields it sets, and comparing
  // whole structs also proves that the other fields were left alone.
  auto with = [&](auto change) {
    SamplingParams p = base;
    change(p);
    return p;
  };
  const std::vector<Case> cases = {
      {"negative temperature", with([](auto& p) { p.temperature = -0.3f; }), with([](auto& p) { p.temperature = 0.0f; })},
      {"temperature not a number", with([&](auto& p) { p.temperature = nan; }), with([](auto& p) { p.temperature = 0.0f; })},
      {"infinite temperature", with([&](auto& p) { p.temperature = inf; }), with([](auto& p) { p.temperature = 0.0f; })},
      {"top_p zero", with([](auto& p) { p.top_p = 0.0f; }), with([](auto& p) { p.top_p = 1.0f; })},
      {"top_p above one", with([](auto& p) { p.top_p = 1.5f; }), with([](auto& p) { p.top_p = 1.0f; })},
      {"top_p one stays", with([](auto& p) { p.top_p = 1.0f; }), with([](auto& p) { p.top_p = 1.0f; })},
      {"repeat penalty zero", with([](auto& p) { p.repeat_penalty = 0.0f; }), with([](auto& p) { p.repeat_penalty = 1.0f; })},
      {"negative top_k", with([](auto& p) { p.top_k = -5; }), with([](auto& p) { p.top_k = 0; })},
      {"negative penalty window", with([](auto& p) { p.penalty_last_n = -1; }), with([](auto& p) { p.penalty_last_n = 0; })},
      {"negative and odd penalties", with([&](auto& p) {
         // Two bad fields at once: each is judged by itself, and both end at 0.
         p.presence_penalty = -1.0f;
         p.frequency_penalty = nan;
       }),
       with([](auto& p) {
         p.presence_penalty = 0.0f;
         p.frequency_penalty = 0.0f;
       })},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.sanitize_for_vendrel(), c.out) << c.name;
}

}  // namespace builtin_models_test
}  // namespace
