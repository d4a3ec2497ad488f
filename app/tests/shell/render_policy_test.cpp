/*
 * Checks that a device folder counts as having a GPU only when it holds a render node such as
 * renderD128: an empty folder, a lone card0 and a missing folder all give false.
 */
#include "shell/render_policy.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using app_lib::shell::gpu_render_node_available;

TEST(RenderPolicy, OnlyARenderNodeCountsAsAGpu) {
  struct Case {
    const char* what;
    std::vector<const char*> entries;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"no device folder entries", {}, false},
      {"a display card without a render node", {"card0"}, false},
      {"a render node", {"card0", "renderD128"}, true},
  };
  for (const auto& c : cases) {
    brisel_core::test_support::ScratchDir dir;
    // Ordinary files take the place of device nodes, so the name alone must decide.
    for (const char* name : c.entries) std::ofstream(dir.path() / name).put('x');
    EXPECT_EQ(gpu_render_node_available(dir.path()), c.expected) << c.what;
  }
  EXPECT_FALSE(gpu_render_node_available("/nonexistent/dri")) << "a machine without /dev/dri";
}

}  // namespace
