// The Danish recogniser of live transcription over a holder with a tiny real model.

#include "audio/transcription/tolmar_provider.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "tiny_tolmar.h"
#include "tolmar_engine/engine.h"

namespace {

using app_lib::audio::transcription::provider::EngineFailed;
using app_lib::audio::transcription::tolmar_provider::TolmarProvider;
using app_lib::tolmar_engine::EngineSeams;
using app_lib::tolmar_engine::TolmarEngine;

TEST(TolmarProvider, TranscribesDanishWhateverTheLanguageAndReportsEngineFailures) {
  brisel_core::test_support::ScratchDir dir;
  auto written = brisel_core::test_support::write_tolmar_models(
      {app_lib::test_support::tiny_tolmar(dir.path() / "models" / "tolmar" / "tolmar-v5-tiny")});
  ASSERT_TRUE(written.has_value()) << written.error();
  EngineSeams seams;
  seams.clock = std::make_shared<brisel_core::sync::ManualClock>();
  seams.trace = [](const std::string&) {};
  seams.is_recording = [] { return false; };
  // The provider shares this holder instead of owning a model, so what the test loads through
  // `engine` later is what the provider uses.
  auto engine = std::make_shared<TolmarEngine>(seams);
  TolmarProvider provider(engine);
  EXPECT_EQ(provider.provider_name(), "tolmar");

  const auto audio = app_lib::test_support::tiny_tolmar_audio(16'000);
  // Called before any load: the provider does not load a model by itself, but wraps the engine's
  // message in EngineFailed.
  auto failed = provider.transcribe(audio, "da");
  ASSERT_FALSE(failed.has_value());
  // An assertion, not an expectation, since std::get below would throw on another kind of error.
  ASSERT_TRUE(failed.error().is<EngineFailed>());
  EXPECT_EQ(std::get<EngineFailed>(failed.error().kind).message, "No tolmar model loaded");
  EXPECT_FALSE(provider.is_model_loaded());
  EXPECT_FALSE(provider.get_current_model().has_value());

  ASSERT_TRUE(engine->ensure_loaded(dir.path() / "models", "tolmar-v5-tiny").has_value());
  EXPECT_TRUE(provider.is_model_loaded());
  EXPECT_EQ(provider.get_current_model(), "tolmar-v5-tiny");

  const std::string warning = "tolmar only transcribes Danish - ignoring language preference 'en'";
  const struct {
    std::optional<std::string> language;
    // The warning is for a language that was asked for and is passed over. "da" agrees with the
    // engine, while "auto" and no language ask for nothing in particular, so these stay silent.
    std::size_t warnings;
  } cases[] = {{"en", 1}, {"da", 0}, {"auto", 0}, {std::nullopt, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language.value_or("none"));
    // A new capture for each case, so the warning of "en" is not counted again in the cases after
    // it.
    app_lib::test_support::LogCapture logs;
    auto text = provider.transcribe(audio, c.language);
    ASSERT_TRUE(text.has_value()) << text.error().display();
    // "<|da|>" is the only language piece the tiny vocabulary has: any other prompt would fail.
    EXPECT_EQ(text->text, "hej");
    // The engine gives text alone, so the provider leaves the confidence empty and marks the
    // result as final.
    EXPECT_FALSE(text->confidence.has_value());
    EXPECT_FALSE(text->partial);
    EXPECT_EQ(logs.count(warning), c.warnings);
  }
}

}  // namespace
