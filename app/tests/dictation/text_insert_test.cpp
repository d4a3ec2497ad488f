// The paste at the cursor on a scripted desktop: the order of clipboard and key steps, and what
// each failure leaves on the clipboard.

#include "dictation/text_insert.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/log_capture.h"

namespace {
namespace text_insert_test {

using namespace app_lib::dictation::text_insert;
using app_lib::test_support::LogCapture;

// Records every step as a line; fails the step named in `failing`. The keyboard focus answers
// `focus` in turn, the last answer for ever after; the window takes the text unless `taken` is false.
struct ScriptedDesktop {
  bool trusted = true;
  std::optional<std::string> clipboard_text = "earlier";
  // Compared with the whole recorded line, text included, so "write earlier" fails the restoring
  // write and lets "write hi" through.
  std::string failing;
  // The number 7 has no meaning beyond showing up in the lines "hold 7" and "wait taken by 7",
  // which proves that the window found at the look is the one used later.
  std::vector<std::expected<std::uint32_t, std::string>> focus{7u};
  bool taken = true;
  // A program puts this text on the clipboard while the paste waits for the window's take.
  std::optional<std::string> replaced_by;
  // Set during the wait for the take and never reset; from then on the clipboard no longer counts
  // as ours.
  bool replaced = false;
  std::size_t focus_asked = 0;
  std::vector<std::string> steps;

  // Records the step before deciding on failure, so a failing step is still listed and the steps
  // after it show what cleanup ran.
  std::expected<void, std::string> step(const std::string& name) {
    steps.push_back(name);
    if (!failing.empty() && name == failing) return std::unexpected("refused " + name);
    return {};
  }

  Desktop desktop() {
    struct Board : Clipboard {
      // The clipboard, the keys and the callbacks below all refer back to this object, so it must
      // outlive the Desktop and whatever that opened.
      ScriptedDesktop& d;
      explicit Board(ScriptedDesktop& d) : d(d) {}
      std::optional<std::string> read_text() override {
        d.steps.push_back("read");
        return d.clipboard_text;
      }
      std::expected<void, std::string> write_text(const std::string& text) override {
        auto r = d.step("write " + text);
        // A refused write leaves the former text in place, which the cases rely on when they check
        // what is left.
        if (r) d.clipboard_text = text;
        return r;
      }
      // A fixed count other than zero, so that "after 2" in the steps shows it was asked for and
      // passed on to the wait.
      std::size_t takes_so_far() override { return 2; }
      bool wait_taken_by(std::uint32_t window, std::size_t after, std::chrono::milliseconds bound) override {
        d.steps.push_back("wait taken by " + std::to_string(window) + " after " + std::to_string(after) + " for " + std::to_string(bound.count()));
        // The other program's text arrives while the paste waits and before the answer is given,
        // so it can be combined with a take as well as with none.
        if (d.replaced_by) {
          d.clipboard_text = d.replaced_by;
          d.replaced = true;
        }
        return d.taken;
      }
      bool still_ours() override { return !d.replaced; }
    };
    struct Keys : KeySimulator {
      ScriptedDesktop& d;
      explicit Keys(ScriptedDesktop& d) : d(d) {}
      // Recorded on destruction, which makes the lifetime of the simulator part of the expected
      // order: the keys are let go before the wait for the take, and also after a key step that
      // failed.
      ~Keys() override { d.steps.push_back("let go"); }
      std::expected<void, std::string> hold_for(std::uint32_t window) override { return d.step("hold " + std::to_string(window)); }
      std::expected<void, std::string> press_modifier() override { return d.step("press"); }
      std::expected<void, std::string> click_v() override { return d.step("v"); }
      std::expected<void, std::string> release_modifier() override { return d.step("release"); }
    };
    Desktop out;
    // Not recorded as a step, so a paste refused here has an empty list.
    out.is_trusted = [this] { return trusted; };
    out.open_clipboard = [this]() -> std::expected<std::unique_ptr<Clipboard>, std::string> {
      // The step's own error is replaced, so the messages in the cases end in "no display" here
      // and "no XTest" below.
      if (auto r = step("open clipboard"); !r) return std::unexpected(std::string("no display"));
      return std::make_unique<Board>(*this);
    };
    out.open_simulator = [this]() -> std::expected<std::unique_ptr<KeySimulator>, std::string> {
      if (auto r = step("open keys"); !r) return std::unexpected(std::string("no XTest"));
      return std::make_unique<Keys>(*this);
    };
    out.focused_window = [this] {
      steps.push_back("focus");
      // Past the end, the index stays on the last answer: with two answers, three looks give 0, 1,
      // 1. The list must not be empty, since size() - 1 would then wrap around.
      return focus[std::min(focus_asked++, focus.size() - 1)];
    };
    // Only notes the span, so the tests take no real time.
    out.wait = [this](std::chrono::milliseconds span) { steps.push_back("wait " + std::to_string(span.count())); };
    return out;
  }
};

TEST(TextInsert, PastesThenRestoresTheEarlierText) {
  LogCapture logs;
  ScriptedDesktop d;
  ASSERT_TRUE(insert_text_at_cursor("héllo 👋", d.desktop()));
  // The order matters throughout. The earlier text is read before it is overwritten, the focus is
  // looked up before the keys are opened, and the earlier text is written back only after the
  // window took the new one; sooner, the window could paste the earlier text.
  EXPECT_EQ(d.steps, (std::vector<std::string>{"open clipboard", "read", "write héllo 👋", "wait 50", "focus", "open keys", "hold 7", "press", "v",
                                               "release", "let go", "wait taken by 7 after 2 for 3000", "write earlier"}));
  // Characters are counted, not bytes: the text has 7 code points in 11 bytes of UTF-8.
  EXPECT_EQ(logs.count("Dictation: inserted 7 chars at cursor via paste"), 1u);
}

// A failure before the clipboard took the text leaves the clipboard as it was; once it holds the
// text, a paste with no window to take its keys (at the look before, or when the desktop is held
// for the keys), whose keys fail, or whose window never takes the text leaves the text there for
// the user to paste, and is never logged as inserted.
TEST(TextInsert, FailuresAndWhatTheyLeave) {
  const std::string permission =
      "Brisel needs Accessibility permission to type dictated text. Enable it in System Settings -> Privacy & Security -> Accessibility, "
      "then try dictation again.";
  using Step = PasteFailure::Step;
  struct Case {
    const char* name;
    bool trusted;
    std::string text;
    std::optional<std::string> earlier;
    // The recorded line of the step to refuse; empty when none is.
    std::string failing;
    std::vector<std::expected<std::uint32_t, std::string>> focus;
    std::optional<PasteFailure> error;  // none: success
    std::vector<std::string> steps;
    std::optional<std::string> left;  // on the clipboard at the end
    // These two come last with defaults, so only the rows about the window's take have to name
    // them.
    bool taken = true;
    std::optional<std::string> replaced_by = std::nullopt;
  };
  // The last member of a PasteFailure tells whether the dictated words are on the clipboard for
  // the user. After a wait without a take, a clipboard that is no longer ours is read once more to
  // decide it: "theirs" gives false, a copy of "hi" gives true. The missing permission is reported
  // even for an empty text, so that check comes first. In the last row the window took the words,
  // but the earlier text is not written over the other program's.
  const Case cases[] = {
      {"untrusted, even empty", false, "", "earlier", "", {7u}, PasteFailure{permission, Step::Permission, false}, {}, "earlier"},
      {"empty text", true, "", "earlier", "", {7u}, std::nullopt, {}, "earlier"},
      {"clipboard", true, "hi", "earlier", "open clipboard", {7u}, PasteFailure{"Failed to access clipboard: no display", Step::Clipboard, false},
       {"open clipboard"}, "earlier"},
      {"write", true, "hi", "earlier", "write hi", {7u}, PasteFailure{"Failed to set clipboard text: refused write hi", Step::Clipboard, false},
       {"open clipboard", "read", "write hi"}, "earlier"},
      {"simulator", true, "hi", "earlier", "open keys", {7u}, PasteFailure{"Failed to initialize input simulator: no XTest", Step::Keys, true},
       {"open clipboard", "read", "write hi", "wait 50", "focus", "open keys"}, "hi"},
      {"modifier", true, "hi", "earlier", "press", {7u}, PasteFailure{"Failed to press modifier key: refused press", Step::Keys, true},
       {"open clipboard", "read", "write hi", "wait 50", "focus", "open keys", "hold 7", "press", "let go"}, "hi"},
      {"v key", true, "hi", "earlier", "v", {7u}, PasteFailure{"Failed to send 'v' key: refused v", Step::Keys, true},
       {"open clipboard", "read", "write hi", "wait 50", "focus", "open keys", "hold 7", "press", "v", "let go"}, "hi"},
      {"release", true, "hi", "earlier", "release", {7u}, PasteFailure{"Failed to release modifier key: refused release", Step::Keys, true},
       {"open clipboard", "read", "write hi", "wait 50", "focus", "open keys", "hold 7", "press", "v", "release", "let go"}, "hi"},
      {"no earlier text", true, "hi", std::nullopt, "", {7u}, std::nullopt,
       {"open clipboard", "read", "write hi", "wait 50", "focus", "open keys", "hold 7", "press", "v", "release", "let go", "wait taken by 7 after 2 for 3000"}, "hi"},
      {"no window takes keys", true, "hi", "earlier", "", {std::unexpected(std::string("no window has the keyboard focus"))},
       PasteFailure{"No window can take the paste: no window has the keyboard focus", Step::Focus, true},
       {"open clipboard", "read", "write hi", "wait 50", "focus"}, "hi"},
      {"the desktop not held for the window", true, "hi", "earlier", "hold 7", {7u},
       PasteFailure{"No window can take the paste: refused hold 7", Step::Focus, true},
       {"open clipboard", "read", "write hi", "wait 50", "focus", "open keys", "hold 7", "let go"}, "hi"},
      {"the window took nothing", true, "hi", "earlier", "", {7u},
       PasteFailure{"The window with the keyboard focus took nothing from the clipboard", Step::NotTaken, true},
       {"open clipboard", "read", "write hi", "wait 50", "focus", "open keys", "hold 7", "press", "v", "release", "let go",
        "wait taken by 7 after 2 for 3000"},
       "hi", false},
      {"the window took nothing and another program's text came meanwhile", true, "hi", "earlier", "", {7u},
       PasteFailure{"The window with the keyboard focus took nothing from the clipboard", Step::NotTaken, false},
       {"open clipboard", "read", "write hi", "wait 50", "focus", "open keys", "hold 7", "press", "v", "release", "let go",
        "wait taken by 7 after 2 for 3000", "read"},
       "theirs", false, "theirs"},
      {"the window took nothing and a clipboard manager holds a copy of the words", true, "hi", "earlier", "", {7u},
       PasteFailure{"The window with the keyboard focus took nothing from the clipboard", Step::NotTaken, true},
       {"open clipboard", "read", "write hi", "wait 50", "focus", "open keys", "hold 7", "press", "v", "release", "let go",
        "wait taken by 7 after 2 for 3000", "read"},
       "hi", false, "hi"},
      {"taken, and another program's text came meanwhile: it stays", true, "hi", "earlier", "", {7u}, std::nullopt,
       {"open clipboard", "read", "write hi", "wait 50", "focus", "open keys", "hold 7", "press", "v", "release", "let go",
        "wait taken by 7 after 2 for 3000"},
       "theirs", true, "theirs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new desktop for each row, since steps, focus count and replacement add up within one.
    ScriptedDesktop d;
    d.trusted = c.trusted;
    d.clipboard_text = c.earlier;
    d.failing = c.failing;
    d.focus = c.focus;
    d.taken = c.taken;
    d.replaced_by = c.replaced_by;
    LogCapture logs;
    auto result = insert_text_at_cursor(c.text, d.desktop());
    if (!c.error) {
      EXPECT_TRUE(result);
    } else {
      EXPECT_EQ(result, std::unexpected(*c.error));
    }
    // The exact list also proves what did not happen, such as a restoring write after a failure.
    EXPECT_EQ(d.steps, c.steps);
    EXPECT_EQ(d.clipboard_text, c.left);
    // The texts are "hi" or empty. An empty one succeeds without touching the clipboard, so
    // nothing is logged as inserted.
    EXPECT_EQ(logs.count("Dictation: inserted 2 chars at cursor via paste"), !c.error && !c.text.empty() ? 1u : 0u);
  }
}

TEST(TextInsert, RestoreFailureIsOnlyLogged) {
  LogCapture logs;
  ScriptedDesktop d;
  // Only the write that brings the earlier text back is refused; the one for "hi" works.
  d.failing = "write earlier";
  // The window has the words by then, so the paste counts as done whatever becomes of the earlier
  // text.
  EXPECT_TRUE(insert_text_at_cursor("hi", d.desktop()));
  EXPECT_EQ(d.clipboard_text, "hi");
  EXPECT_EQ(logs.count("Dictation: failed to restore previous clipboard contents: refused write earlier"), 1u);
}

}  // namespace text_insert_test
}  // namespace
