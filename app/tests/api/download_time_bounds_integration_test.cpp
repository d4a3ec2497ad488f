// Every download and answer against a host that tries to hold it for ever (interim answers only, a
// byte now and then, a head and then nothing): each ends by its own bounds, with an error that
// says which bound it met. The flows run with their real limits, scaled down fiftyfold in
// time so the table takes seconds; that every flow has every bound is checked on the real values.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <functional>

#include "audio/diarization/models.h"
#include "http/http_client.h"
#include "support/command_harness.h"
#include "support/hostile_host.h"
#include "support/shortened_limits.h"
#include "updater/updater.h"
#include "whisper_engine/whisper_engine.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace http = brisel_core::http;
using brisel_core::test_support::HostileHost;

// The options with every time limit fifty times shorter (the sizes stay): the limits stay far
// enough apart that a loaded machine does not change which comes first.
http::ClientOptions scaled(http::ClientOptions options) { return brisel_core::test_support::shortened(std::move(options), 50); }

struct Flow {
  const char* name;
  http::ClientOptions options;  // its real limits
  // Runs the flow against `base` with `options`; the error it ends with, or "" when it succeeded.
  std::function<std::string(const std::string& base, const http::ClientOptions& options)> run;
};

TEST(DownloadTimeBounds, EveryFlowEndsWithinItsBoundsAgainstAHostThatHoldsIt) {
  app_lib::test_support::CommandHarness h;
  const fs::path scratch = h.root() / "downloads";
  fs::create_directories(scratch);
  const app_lib::updater::UpdaterSeams real_updater;
  const std::vector<Flow> flows = {
      {"speaker model", app_lib::audio::diarization::model_download_options(),
       [&](const std::string& base, const http::ClientOptions& options) {
         auto fetched = app_lib::audio::diarization::download_file(base + "/model.onnx", scratch / "model.onnx",
                                                                   app_lib::audio::diarization::kEmbeddingModelMaxBytes, options);
         return fetched ? std::string() : fetched.error();
       }},
      {"update feed", real_updater.limits(1 << 20),
       [&](const std::string& base, const http::ClientOptions&) {
         app_lib::updater::UpdaterSeams seams;
         seams.endpoint = base + "/updates/latest.json";
         seams.pubkey = "key";
         seams.limits = [&](std::uint64_t max_bytes) { return scaled(real_updater.limits(max_bytes)); };
         auto checked = app_lib::updater::check(seams, "0.4.3");
         return checked ? std::string() : checked.error();
       }},
      {"update payload", real_updater.limits(real_updater.max_payload_bytes),
       [&](const std::string& base, const http::ClientOptions&) {
         app_lib::updater::UpdaterSeams seams;
         seams.endpoint = base + "/updates/latest.json";
         seams.pubkey = std::string(43, 'A') + "=";  // any 32 bytes
         seams.program = scratch / "program" / "brisel";
         fs::create_directories(seams.program.parent_path());
         seams.limits = [&](std::uint64_t max_bytes) { return scaled(real_updater.limits(max_bytes)); };
         app_lib::updater::Release release;
         release.version = "0.5.0";
         release.url = base + "/payload.tar";
         release.signature = std::string(86, 'A') + "==";
         auto installed = app_lib::updater::download_and_install(seams, release, [](const app_lib::updater::Progress&) {});
         return installed ? std::string() : installed.error();
       }},
      {"Whisper model",
       app_lib::whisper_engine::whisper_engine::download_client_options(
           app_lib::whisper_engine::whisper_engine::most_download_bytes(*app_lib::whisper_engine::whisper_engine::find_catalogue_entry("tiny"))),
       [&](const std::string& base, const http::ClientOptions& options) {
         namespace we = app_lib::whisper_engine::whisper_engine;
         auto engine = we::WhisperEngine::new_with_models_dir(scratch / "whisper",
                                                              we::EngineOptions{.download_limits = [options](std::uint64_t) { return options; }});
         auto fetched = engine.value()->download_model("tiny", we::ModelHub{.base_url = base, .account = "acct"}, nullptr);
         return fetched ? std::string() : fetched.error().message;
       }},
      {"default client", http::ClientOptions{},
       [&](const std::string& base, const http::ClientOptions& options) {
         auto answer = http::HttpClient(options).send({.url = base + "/anything"});
         return answer ? std::string() : answer.error().message;
       }},
  };

  for (const auto& flow : flows) {
    SCOPED_TRACE(flow.name);
    // However it is made, a client ends a transfer that sends nothing and one that goes on for ever.
    EXPECT_GT(flow.options.no_data_timeout, 0ms);
    EXPECT_GT(flow.options.total_timeout, 0ms);
    const http::ClientOptions quick = scaled(flow.options);
    for (const auto kind : {HostileHost::Kind::InterimFlood, HostileHost::Kind::Drip, HostileHost::Kind::HeadThenSilence}) {
      SCOPED_TRACE(brisel_core::test_support::describe(kind));
      const HostileHost host(kind, 50ms);
      const auto started = std::chrono::steady_clock::now();
      const std::string error = flow.run(host.base_url(), quick);
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_FALSE(error.empty()) << "the flow succeeded";
      // Which bound ended it, by its words: the head's or the idle limit for interim answers (an
      // interim answer is no data), the rate's for a drip where the flow has one shorter than the
      // whole request's (else the whole request's), the idle limit or the rate's for a head and silence. The whole-request limit
      // would end every case too, but later: that it is not the one named shows the others came
      // first. The wait itself is bounded only against a hang.
      std::vector<std::string> ended_by;
      if (kind == HostileHost::Kind::InterimFlood) ended_by = {"no answer within", "no data received for"};
      if (kind == HostileHost::Kind::Drip) {
        ended_by = {quick.min_rate_bytes > 0 && quick.min_rate_window < quick.total_timeout ? "fewer than" : "took longer than"};
      }
      if (kind == HostileHost::Kind::HeadThenSilence) ended_by = {"no data received for", "fewer than"};
      EXPECT_TRUE(std::any_of(ended_by.begin(), ended_by.end(), [&](const std::string& words) { return error.find(words) != std::string::npos; }))
          << error;
      EXPECT_LT(took, 60s) << error;
    }
  }
  // The downloads, which a host may hold with a byte now and then, also bound their head and rate.
  for (const auto& flow : flows) {
    if (std::string(flow.name) == "default client") continue;
    SCOPED_TRACE(flow.name);
    EXPECT_GT(flow.options.head_timeout, 0ms);
    EXPECT_GT(flow.options.min_rate_bytes, 0u);
  }
}

}  // namespace
