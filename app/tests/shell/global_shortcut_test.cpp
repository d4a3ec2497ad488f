// Reading accelerator texts: modifier names, then one key, joined by "+".
#include "shell/global_shortcut.h"

#include <gtest/gtest.h>

// Last: Xlib's macros would clash with gtest's names.
#include <X11/X.h>
#include <X11/keysym.h>

namespace {

using app_lib::shell::parse_accelerator;

TEST(ParseAccelerator, ModifiersAndOneKey) {
  struct Case {
    const char* text;
    unsigned modifiers;
    unsigned long keysym;
  };
  // Names match in either letter case, and spaces around a "+" do not count. Option means the same
  // modifier as Alt. A letter gives its lower-case keysym even with Shift, which shows only in the
  // mask. A key may stand without modifiers.
  const Case cases[] = {
      {"Alt+Space", Mod1Mask, XK_space},
      {"Control+Shift+D", ControlMask | ShiftMask, XK_d},
      {"super + f12", Mod4Mask, XK_F12},
      {"Ctrl+Option+7", ControlMask | Mod1Mask, XK_7},
      {"Shift+Escape", ShiftMask, XK_Escape},
      {"F1", 0, XK_F1},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    // Stops the test at a refusal, since reading the value of an expected that holds an error is
    // undefined.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed->keysym, c.keysym) << c.text;
  }
}

TEST(ParseAccelerator, Refusals) {
  // The reasons quote the offending part as it was typed, and an empty part between two signs is
  // refused, not skipped.
  const std::pair<const char*, const char*> cases[] = {
      {"", "the shortcut is empty"},
      {"Alt+Nonsense", "unknown key \"Nonsense\""},
      {"Control+Shift", "no key besides the modifiers"},
      {"D+Control", "the key must come last, after the modifiers, but \"Control\" follows it"},
      {"Alt++Space", "an empty part between \"+\" signs"},
      {"F25", "unknown key \"F25\""},
  };
  for (const auto& [text, reason] : cases) {
    auto parsed = parse_accelerator(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), reason) << text;
  }
}

}  // namespace
