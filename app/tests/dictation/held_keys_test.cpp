// The listener's bookkeeping of what is down: a name goes down with its first code and up with its
// last, and a key whose release never came is let go once the keyboard no longer holds it.
#include <gtest/gtest.h>

#include "dictation/native_hotkey/held_keys.h"

namespace {
namespace held_keys_test {

using namespace std::chrono_literals;
using app_lib::dictation::native_hotkey::RawKeyEvent;
using app_lib::dictation::native_hotkey::platform::HeldKeys;

std::vector<std::string> said(const std::vector<RawKeyEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back((e.pressed ? "+" : "-") + e.key);
  return out;
}

TEST(HeldKeys, ANameGoesDownWithItsFirstCodeAndUpWithItsLast) {
  HeldKeys held;
  const auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(said(held.change("Control", 37, true, t)), std::vector<std::string>{"+Control"});
  EXPECT_TRUE(held.change("Control", 105, true, t).empty());
  EXPECT_TRUE(held.change("Control", 37, false, t).empty());
  EXPECT_EQ(said(held.change("Control", 105, false, t)), std::vector<std::string>{"-Control"});
  EXPECT_TRUE(held.change("Control", 105, false, t).empty()) << "a release of nothing held says nothing";
}

// Control and Alt went down, then the server went to another virtual terminal (Ctrl+Alt+F2):
// their releases never came. Back, the next press lets them go, so the chord can be fresh again;
// a key just pressed, or one the keyboard still holds, is kept.
TEST(HeldKeys, AKeyWhoseReleaseNeverCameIsLetGoAtTheNextPress) {
  HeldKeys held;
  const auto t = std::chrono::steady_clock::now();
  held.change("Control", 37, true, t);
  held.change("Alt", 64, true, t);
  held.change("(pointer button)", HeldKeys::kButtonBase + 1, true, t);
  std::vector<int> asked;
  auto keyboard_holds = [&](std::set<int> down) {
    return [&asked, down](int code) {
      asked.push_back(code);
      return down.contains(code);
    };
  };
  EXPECT_TRUE(held.let_go_of_stale_keys(50, t + 1s, keyboard_holds({})).empty()) << "a moment old: not asked about";
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(said(held.let_go_of_stale_keys(50, t + 3s, keyboard_holds({64}))), std::vector<std::string>{"-Control"});
  EXPECT_EQ(asked, (std::vector<int>{64, 37})) << "the buttons are never asked about";
  EXPECT_EQ(said(held.change("Alt", 64, false, t + 4s)), std::vector<std::string>{"-Alt"}) << "the key still held stays down until let go";
}

}  // namespace held_keys_test
}  // namespace
