// The hot keys on a command harness: a listener the test feeds (or one that fails), presses and
// releases recorded instead of dictating, and a manual clock for the arming (150 ms, 600 ms for a
// chord of modifiers alone) and the 200 ms settle.
//
//   HotkeyRig rig;                 // listener starts; rig.install() runs the real installation
//   rig.install();
//   rig.key("Fn", true);           // handled by the dispatcher when this returns
//   rig.advance(150ms);            // the arming timer fires
//   EXPECT_EQ(rig.actions(), (std::vector<std::string>{"pressed"}));
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>

#include "dictation/hud.h"
#include "dictation/native_hotkey.h"
#include "shell/store.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "sync/clock.h"

namespace app_lib::test_support {

class HotkeyRig {
 public:
  // `listener_error`: the listener fails with it; none: it starts and the test holds its keys.
  // `keys_reachable`: whether the display has a key for every name asked about. Both may be
  // changed between installs.
  explicit HotkeyRig(std::optional<std::string> listener_error = std::nullopt, bool keys_reachable = true)
      : listener_error_(std::move(listener_error)), keys_reachable_(keys_reachable) {
    // The status window's state is the process's: it starts at rest, as at the program's start,
    // whatever dictation an earlier test left running.
    dictation::hud::hide(h.app());
    EXPECT_TRUE(h.app().state().manage(std::make_shared<shell::Stores>(h.data_dir())));
    dictation::native_hotkey::NativeHotkeySeams seams;
    seams.clock = clock;
    seams.spawn_listener = [this](shell::AppHandle&, dictation::native_hotkey::KeySender keys) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      if (listener_error_) return std::unexpected(*listener_error_);
      if (real_listener_) return real_listener_(std::move(keys));
      keys_ = std::move(keys);
      return {};
    };
    seams.keys_reachable = [this](shell::AppHandle&, const std::vector<std::string>&) {
      std::lock_guard lock(mutex_);
      return keys_reachable_;
    };
    // The status window as the controller leaves it: listening once the microphone is open (at
    // once here), transcribing after a release, resting after a cancel.
    seams.spawn_pressed = [this](shell::AppHandle& app) {
      record("pressed");
      dictation::hud::show_listening(app);
    };
    seams.spawn_released = [this](shell::AppHandle& app) {
      record("released");
      dictation::hud::show_transcribing(app);
    };
    // Ending a hands-free dictation: recorded as a release; where its words go is decided later.
    seams.spawn_ended = [this](shell::AppHandle& app, std::shared_ptr<dictation::PasteChoice> where) {
      record("released");
      {
        std::lock_guard lock(mutex_);
        ending_ = std::move(where);
      }
      dictation::hud::show_transcribing(app);
    };
    seams.spawn_cancelled = [this](shell::AppHandle& app) {
      record("cancelled");
      dictation::hud::hide(app);
    };
    EXPECT_TRUE(h.app().state().manage(std::make_shared<dictation::native_hotkey::NativeHotkeySeams>(std::move(seams))));
  }
  // The listener goes first, which ends the dispatcher before the run time waits for it.
  ~HotkeyRig() {
    close_listener();
    eventually([] { return !dictation::native_hotkey::control_sender(); });
  }

  void set_listener_error(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    listener_error_ = std::move(error);
  }
  void set_keys_reachable(bool reachable) {
    std::lock_guard lock(mutex_);
    keys_reachable_ = reachable;
  }
  // Installs start this listener (the X11 one) instead of the one the test holds.
  void use_listener(std::function<std::expected<void, std::string>(dictation::native_hotkey::KeySender)> listener) {
    std::lock_guard lock(mutex_);
    real_listener_ = std::move(listener);
  }

  void install() {
    const auto begun = clock->waits_begun();
    dictation::native_hotkey::install(h.app());
    if (listening()) {
      EXPECT_TRUE(clock->await_waits_begun(begun + 1)) << "the dispatcher waits for its first event";
    }
  }

  bool listening() {
    std::lock_guard lock(mutex_);
    return keys_.has_value();
  }

  // Sends one key change and returns once the dispatcher has handled it. The dispatcher is idle
  // first (waiting on the clock), so the next wait it begins comes after this key.
  void key(const std::string& name, bool pressed) {
    ASSERT_TRUE(clock->await_waiters(1));
    const auto begun = clock->waits_begun();
    {
      std::lock_guard lock(mutex_);
      ASSERT_TRUE(keys_ && keys_->send({name, pressed, std::chrono::steady_clock::now()}));
    }
    ASSERT_TRUE(clock->await_waits_begun(begun + 1));
  }
  void press(const std::string& name) { key(name, true); }
  void release(const std::string& name) { key(name, false); }

  // Moves time past a timer and returns once the dispatcher has handled it.
  void fire(std::chrono::milliseconds span) {
    ASSERT_TRUE(clock->await_waiters(1));
    const auto begun = clock->waits_begun();
    clock->advance(span);
    ASSERT_TRUE(clock->await_waits_begun(begun + 1));
  }
  // Runs `send`, which sends the dispatcher one message, and returns once it is handled.
  void message(const std::function<void()>& send) {
    ASSERT_TRUE(clock->await_waiters(1));
    const auto begun = clock->waits_begun();
    send();
    ASSERT_TRUE(clock->await_waits_begun(begun + 1));
  }

  // A round trip through the dispatcher: answered only once every message sent before it (a chord
  // update, say) is handled. With no key down and no capture running it changes nothing.
  void barrier() { ASSERT_TRUE(dictation::native_hotkey::finish_capture(false)); }

  // Moves time without any timer falling due.
  void advance(std::chrono::milliseconds span) { clock->advance(span); }

  void close_listener() {
    std::lock_guard lock(mutex_);
    keys_.reset();
  }

  std::vector<std::string> actions() {
    std::lock_guard lock(mutex_);
    return actions_;
  }
  void clear_actions() {
    std::lock_guard lock(mutex_);
    actions_.clear();
  }
  // Where the words of the last hands-free dictation ended by the chord go: none while undecided
  // (or none ended).
  std::optional<dictation::PasteChoice::Where> ending_choice() {
    std::lock_guard lock(mutex_);
    return ending_ ? ending_->decided() : std::nullopt;
  }
  std::vector<nlohmann::json> events(std::string_view name) {
    std::vector<nlohmann::json> out;
    for (const auto& e : h.events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }

  std::shared_ptr<brisel_core::sync::ManualClock> clock = std::make_shared<brisel_core::sync::ManualClock>();
  CommandHarness h;

 private:
  void record(std::string action) {
    std::lock_guard lock(mutex_);
    actions_.push_back(std::move(action));
  }
  std::mutex mutex_;
  std::optional<std::string> listener_error_;
  bool keys_reachable_ = true;
  std::function<std::expected<void, std::string>(dictation::native_hotkey::KeySender)> real_listener_;
  std::optional<dictation::native_hotkey::KeySender> keys_;
  std::vector<std::string> actions_;
  std::shared_ptr<dictation::PasteChoice> ending_;
};

}  // namespace app_lib::test_support
