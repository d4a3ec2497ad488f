// sherpa-onnx loads at run time beside Brisel's own ONNX Runtime, and its loader refuses
// installations it cannot trust.

#include "engines/sherpa_onnx_api.h"
#include "engines/silero_vad.h"
#include "support/fresh_process.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace sherpa_onnx = brisel_core::engines::sherpa_onnx;
using brisel_core::test_support::ScratchDir;
using brisel_core::test_support::SileroVad;

// Each case that unloads the library (a refusal, or the end of its Library) runs in a process of its
// own whose leak checker, in a sanitized run, can tell the library's own start-up memory from ours.
bool in_its_own_process() {
  return brisel_core::test_support::in_a_fresh_process(std::chrono::minutes(5),
                                                       brisel_core::test_support::whole_allocation_stacks());
}

const std::filesystem::path kStandIns = BRISEL_SHERPA_STAND_INS;

// Whether a file is mapped into this process, i.e. still loaded.
bool is_mapped(const std::filesystem::path &file) {
  const std::string canonical = std::filesystem::canonical(file).string();
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find(canonical) != std::string::npos;
}

TEST(SherpaOnnxApi, LoadsBesideOurOnnxRuntime) {
  if (!in_its_own_process()) return;
  auto library = sherpa_onnx::load();
  ASSERT_TRUE(library) << library.error();

  EXPECT_EQ(std::string(library->api().SherpaOnnxGetVersionStr()), sherpa_onnx::kVersion);
  // Each library answers from its own runtime: had sherpa-onnx's calls bound to ours, or ours to
  // its, both would give the same version.
  EXPECT_STREQ(library->api().SherpaOnnxGetOnnxruntimeVersionStr(), "1.28.2");
  EXPECT_STREQ(OrtGetApiBase()->GetVersionString(), "1.29.0");

  // Ours still does real work while the other runtime is loaded: a window of silence is no speech.
  SileroVad vad(BRISEL_SILERO_VAD_MODEL);
  const std::array<float, SileroVad::kWindow> silence{};
  EXPECT_LT(vad.next(silence), 0.1f);
}

TEST(SherpaOnnxApi, UnloadsAndLoadsAgain) {
  if (!in_its_own_process()) return;
  const std::filesystem::path library_file = sherpa_onnx::default_dir() / "libsherpa-onnx-c-api.so";
  if (is_mapped(library_file)) {
    GTEST_SKIP() << "the process-wide copy (shared_api) is loaded for good in this process";
  }
  {
    auto library = sherpa_onnx::load();
    ASSERT_TRUE(library) << library.error();
    EXPECT_TRUE(is_mapped(library_file));
  }
  EXPECT_FALSE(is_mapped(library_file));

  auto again = sherpa_onnx::load();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(std::string(again->api().SherpaOnnxGetVersionStr()), sherpa_onnx::kVersion);
}

TEST(SherpaOnnxApi, RefusesBrokenInstallations) {
  // What a refused installation leaves mapped is seen only where no installation was loaded yet.
  if (!in_its_own_process()) return;
  // A folder with the runtime but without sherpa-onnx itself.
  ScratchDir runtime_only;
  std::filesystem::create_symlink(sherpa_onnx::default_dir() / "libonnxruntime.so",
                                  runtime_only.path() / "libonnxruntime.so");

  struct Case {
    const char *what;
    std::filesystem::path dir;
    std::array<std::string, 2> error_mentions;
  };
  const Case cases[] = {
      {"no folder", "/nonexistent/sherpa-onnx", {"libonnxruntime.so", "No such file"}},
      {"runtime only", runtime_only.path(), {"libsherpa-onnx-c-api.so", "No such file"}},
      {"other release", kStandIns / "wrong_version", {"1.12.0", "needs 2.0.3"}},
      {"function missing", kStandIns / "missing_function",
       {"SherpaOnnxGetOnnxruntimeVersionStr", "2.0.3"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto library = sherpa_onnx::load(c.dir);
    ASSERT_FALSE(library);
    for (const std::string &mention : c.error_mentions) {
      EXPECT_NE(library.error().find(mention), std::string::npos) << library.error();
    }
    // Nothing of a refused installation stays loaded.
    for (const char *file : {"libonnxruntime.so", "libsherpa-onnx-c-api.so"}) {
      if (std::filesystem::exists(c.dir / file)) {
        EXPECT_FALSE(is_mapped(c.dir / file)) << file;
      }
    }
  }
}

} // namespace
