// Reading accelerator texts: modifier names, then one key, joined by "+"; and what the display
// grabs for them.
#include "shell/global_shortcut.h"

#include "shell/global_shortcut_grab.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Last: Xlib's macros would clash with gtest's names.
#include <X11/X.h>
#include <X11/keysym.h>

namespace {

using app_lib::shell::display_shortcut;
using app_lib::shell::parse_accelerator;

TEST(ParseAccelerator, ModifiersAndOneKey) {
  // The expected values are X11 modifier masks and keysyms, so each case checks both steps
  // together: reading the text and translating it for the display.
  struct Case {
    const char* text;
    unsigned modifiers;
    unsigned long keysym;
  };
  // Letter case and blanks around "+" do not matter, as "super + f12" shows. Alt and Option both
  // become Mod1Mask, and the letter D maps to the lower-case keysym XK_d because Shift is carried
  // in the mask. A key without modifiers is accepted with mask 0.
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
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    const auto codes = display_shortcut(*parsed);
    EXPECT_EQ(codes.modifiers, c.modifiers) << c.text;
    EXPECT_EQ(codes.keysym, c.keysym) << c.text;
  }
}

// The back end names keys in words; each one it accepts is a key the display knows.
TEST(ParseAccelerator, EveryKeyItAcceptsIsOneTheDisplayKnows) {
  // Several names are aliases, such as "esc" and "escape" or "up" and "arrowup". A name the parser
  // accepts but the display translation lacks would yield NoSymbol, and so a shortcut that could
  // not be grabbed.
  std::vector<std::string> names = {"space", "enter", "return", "tab", "escape", "esc", "backspace", "delete", "insert", "home",
                                    "end", "pageup", "pagedown", "up", "down", "left", "right", "arrowup", "arrowdown",
                                    "arrowleft", "arrowright", "minus", "equal", "comma", "period", "slash", "backslash",
                                    "semicolon", "quote", "backquote", "bracketleft", "bracketright", "z", "0", "9", "F24"};
  for (const auto& name : names) {
    auto parsed = parse_accelerator("Control+" + name);
    ASSERT_TRUE(parsed) << name;
    EXPECT_NE(display_shortcut(*parsed).keysym, static_cast<unsigned long>(NoSymbol)) << name << " as " << parsed->key;
  }
}

TEST(ParseAccelerator, Refusals) {
  // The reasons are compared in full, including the offending part as the user typed it. F25 marks
  // the upper end of the function keys, since F24 is accepted above.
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
