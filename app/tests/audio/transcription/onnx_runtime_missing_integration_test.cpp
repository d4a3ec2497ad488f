// A program whose ONNX Runtime cannot be opened: the test runs its own program again from a folder
// with no library beside it (the runtime is looked for in ../lib of the program), and there every
// engine that runs ONNX graphs answers its load error instead of ending the process.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "audio/transcription/vad.h"
#include "engines/parakeet/model.h"
#include "engines/tolmar.h"
#include "engines/tolmar/model.h"
#include "support/scratch_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr auto kAnswers = "BRISEL_TEST_RUNTIME_MISSING_ANSWERS";

// The three loads, each answer on its own line of `answers`.
void load_every_engine(const fs::path& answers, const fs::path& folder) {
  std::ofstream out(answers);
  auto parakeet = brisel_core::engines::parakeet::model::ParakeetModel::new_with(folder / "parakeet", true, false);
  out << (parakeet ? std::string("loaded") : parakeet.error().display()) << "\n";
  // A complete folder, so the load reaches its graphs.
  const fs::path tolmar = folder / "tolmar";
  fs::create_directories(tolmar);
  for (const auto name : brisel_core::engines::tolmar::kRequiredFiles) std::ofstream(tolmar / name) << "{}";
  auto danish = brisel_core::engines::tolmar::model::TolmarModel::load(tolmar);
  out << (danish ? std::string("loaded") : danish.error().chain()) << "\n";
  auto vad = app_lib::audio::vad::ContinuousVadProcessor::create(48000, 400);
  out << (vad ? std::string("loaded") : vad.error()) << "\n";
}

TEST(OnnxRuntimeMissing, EveryEngineAnswersItsLoadErrorAndTheProgramLives) {
  if (const char* answers = std::getenv(kAnswers)) {
    load_every_engine(answers, fs::path(answers).parent_path());
    return;
  }
  brisel_core::test_support::ScratchDir dir;
  fs::create_directories(dir.path() / "bin");
  const fs::path program = dir.path() / "bin" / "tests";
  std::error_code linked;
  fs::create_hard_link(fs::read_symlink("/proc/self/exe"), program, linked);
  if (linked) fs::copy_file(fs::read_symlink("/proc/self/exe"), program);
  ASSERT_FALSE(fs::exists(dir.path() / "lib"));

  const fs::path answers = dir.path() / "answers.txt";
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  environment.push_back(std::string(kAnswers) + "=" + answers.string());
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=OnnxRuntimeMissing.EveryEngineAnswersItsLoadErrorAndTheProgramLives";
  std::string path = program.string();
  char* argv[] = {path.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, path.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the program ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::ifstream in(answers);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  // The runtime's own reason names the library that could not be opened.
  const std::string reason = (dir.path() / "lib" / "libonnxruntime.so.1").string();
  EXPECT_TRUE(lines[0].starts_with("ONNX Runtime unavailable: ")) << lines[0];
  EXPECT_NE(lines[0].find(reason), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("load tolmar encoder: ONNX Runtime unavailable: ")) << lines[1];
  EXPECT_NE(lines[1].find(reason), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("Failed to create VAD session: ONNX Runtime unavailable: ")) << lines[2];
  EXPECT_NE(lines[2].find(reason), std::string::npos) << lines[2];
}

}  // namespace
