// The paste at the cursor on a scripted desktop: the order of clipboard and key steps, and what
// each failure leaves on the clipboard.

#include "dictation/text_insert.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {
namespace text_insert_test {

using namespace app_lib::dictation::text_insert;
using app_lib::test_support::LogCapture;

// Records every step as a line; fails the step named in `failing`.
struct ScriptedDesktop {
  bool trusted = true;
  std::optional<std::string> clipboard_text = "earlier";
  std::string failing;
  std::vector<std::string> steps;

  std::expected<void, std::string> step(const std::string& name) {
    steps.push_back(name);
    if (!failing.empty() && name == failing) return std::unexpected("refused " + name);
    return {};
  }

  Desktop desktop() {
    struct Board : Clipboard {
      ScriptedDesktop& d;
      explicit Board(ScriptedDesktop& d) : d(d) {}
      std::optional<std::string> read_text() override {
        d.steps.push_back("read");
        return d.clipboard_text;
      }
      std::expected<void, std::string> write_text(const std::string& text) override {
        auto r = d.step("write " + text);
        if (r) d.clipboard_text = text;
        return r;
      }
    };
    struct Keys : KeySimulator {
      ScriptedDesktop& d;
      explicit Keys(ScriptedDesktop& d) : d(d) {}
      ~Keys() override { d.steps.push_back("let go"); }
      std::expected<void, std::string> press_modifier() override { return d.step("press"); }
      std::expected<void, std::string> click_v() override { return d.step("v"); }
      std::expected<void, std::string> release_modifier() override { return d.step("release"); }
    };
    Desktop out;
    out.is_trusted = [this] { return trusted; };
    out.open_clipboard = [this]() -> std::expected<std::unique_ptr<Clipboard>, std::string> {
      if (auto r = step("open clipboard"); !r) return std::unexpected(std::string("no display"));
      return std::make_unique<Board>(*this);
    };
    out.open_simulator = [this]() -> std::expected<std::unique_ptr<KeySimulator>, std::string> {
      if (auto r = step("open keys"); !r) return std::unexpected(std::string("no XTest"));
      return std::make_unique<Keys>(*this);
    };
    out.wait = [this](std::chrono::milliseconds span) { steps.push_back("wait " + std::to_string(span.count())); };
    return out;
  }
};

TEST(TextInsert, PastesThenRestoresTheEarlierText) {
  LogCapture logs;
  ScriptedDesktop d;
  ASSERT_TRUE(insert_text_at_cursor("héllo 👋", d.desktop()));
  EXPECT_EQ(d.steps, (std::vector<std::string>{"open clipboard", "read", "write héllo 👋", "wait 50", "open keys", "press", "v", "release",
                                               "let go", "wait 100", "write earlier"}));
  EXPECT_EQ(logs.count("Dictation: inserted 7 chars at cursor via paste"), 1u);
}

TEST(TextInsert, FailuresAndWhatTheyLeave) {
  const std::string permission =
      "Brisel needs Accessibility permission to type dictated text. Enable it in System Settings -> Privacy & Security -> Accessibility, "
      "then try dictation again.";
  struct Case {
    const char* name;
    bool trusted;
    std::string text;
    std::optional<std::string> earlier;
    std::string failing;
    std::string error;  // empty: success
    std::vector<std::string> steps;
  };
  const std::vector<std::string> keys_then_restore{"wait 100", "write earlier"};
  const Case cases[] = {
      {"untrusted, even empty", false, "", "earlier", "", permission, {}},
      {"empty text", true, "", "earlier", "", "", {}},
      {"clipboard", true, "hi", "earlier", "open clipboard", "Failed to access clipboard: no display", {"open clipboard"}},
      {"write", true, "hi", "earlier", "write hi", "Failed to set clipboard text: refused write hi", {"open clipboard", "read", "write hi"}},
      {"simulator", true, "hi", "earlier", "open keys", "Failed to initialize input simulator: no XTest",
       {"open clipboard", "read", "write hi", "wait 50", "open keys", "wait 100", "write earlier"}},
      {"modifier", true, "hi", "earlier", "press", "Failed to press modifier key: refused press",
       {"open clipboard", "read", "write hi", "wait 50", "open keys", "press", "let go", "wait 100", "write earlier"}},
      {"v key", true, "hi", "earlier", "v", "Failed to send 'v' key: refused v",
       {"open clipboard", "read", "write hi", "wait 50", "open keys", "press", "v", "let go", "wait 100", "write earlier"}},
      {"release", true, "hi", "earlier", "release", "Failed to release modifier key: refused release",
       {"open clipboard", "read", "write hi", "wait 50", "open keys", "press", "v", "release", "let go", "wait 100", "write earlier"}},
      {"no earlier text", true, "hi", std::nullopt, "", "",
       {"open clipboard", "read", "write hi", "wait 50", "open keys", "press", "v", "release", "let go", "wait 100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDesktop d;
    d.trusted = c.trusted;
    d.clipboard_text = c.earlier;
    d.failing = c.failing;
    auto result = insert_text_at_cursor(c.text, d.desktop());
    if (c.error.empty()) {
      EXPECT_TRUE(result);
    } else {
      EXPECT_EQ(result, std::unexpected(c.error));
    }
    EXPECT_EQ(d.steps, c.steps);
  }
}

TEST(TextInsert, RestoreFailureIsOnlyLogged) {
  LogCapture logs;
  ScriptedDesktop d;
  d.failing = "write earlier";
  EXPECT_TRUE(insert_text_at_cursor("hi", d.desktop()));
  EXPECT_EQ(d.clipboard_text, "hi");
  EXPECT_EQ(logs.count("Dictation: failed to restore previous clipboard contents: refused write earlier"), 1u);
}

}  // namespace text_insert_test
}  // namespace
