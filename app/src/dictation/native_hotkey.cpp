#include "dictation/native_hotkey.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "dictation/commands.h"
#include "dictation/dictation.h"
#include "dictation/hud.h"
#include "log/log.h"
#include "shell/desktop.h"
#include "text/quoted.h"

namespace app_lib::dictation::native_hotkey {

struct ControlMsg {
  enum class Kind { UpdateChords, StartCapture, FinishCapture };
  Kind kind = Kind::UpdateChords;
  std::vector<std::string> hold;
  std::vector<std::string> hands_free;
  CaptureTarget target = CaptureTarget::Hold;
  std::promise<void> ack;
  bool commit = false;
  std::promise<std::optional<preferences::KeyChord>> reply;
};

// Both lanes behind one lock, so the dispatcher waits for either with one wait.
struct Mailbox {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<RawKeyEvent> keys;
  std::deque<ControlMsg> controls;
  std::size_t key_senders = 0;
  std::size_t control_senders = 0;
  bool receiver_alive = true;
};

namespace {

constexpr auto kTarget = "app_lib::dictation::native_hotkey";
constexpr auto kNotActive = "Native dictation listener is not active";
constexpr auto kStoppedResponding = "Native dictation listener stopped responding";
constexpr auto kArming = std::chrono::milliseconds(150);
// A chord of Control, Alt, Shift and Super alone is also how every desktop shortcut begins
// (Control+Alt+T, Control+Alt+Left): a user's pause before the letter outlasts 150 ms, so such a
// chord must be held alone longer before the microphone opens, yet briefly enough for
// push-to-talk.
constexpr auto kModifierArming = std::chrono::milliseconds(600);
constexpr auto kSettle = std::chrono::milliseconds(200);
constexpr auto kFar = std::chrono::seconds(3600);

struct Handle {
  std::mutex mutex;
  std::optional<ControlSender> control;
  std::uint64_t installation = 0;
};
Handle& HANDLE() {
  static Handle h;
  return h;
}

struct Status {
  std::mutex mutex;
  BackendStatus value;
};
Status& STATUS() {
  static Status s;
  return s;
}

std::atomic<std::uint64_t> installations{0};

// The mechanism; the fallback shortcut's part stays as it is.
void set_backend(Backend backend, PermissionStatus permission) {
  std::lock_guard lock(STATUS().mutex);
  STATUS().value.backend = backend;
  STATUS().value.permission = permission;
}
void set_shortcut_status(std::optional<ShortcutStatus> shortcut) {
  std::lock_guard lock(STATUS().mutex);
  STATUS().value.shortcut = std::move(shortcut);
}

// The texts tried in turn for `text`: itself, then, when it is a default or the earlier default,
// the defaults after it.
std::vector<std::string> fallback_candidates(const std::string& text, bool defaults_give_way) {
  std::vector<std::string> out{text};
  if (!defaults_give_way) return out;
  const auto& defaults = preferences::kFallbackDefaults;
  auto at = std::find(defaults.begin(), defaults.end(), text);
  if (at != defaults.end()) {
    ++at;
  } else if (std::ranges::find(preferences::kEarlierFallbackDefaults, text) != preferences::kEarlierFallbackDefaults.end()) {
    at = defaults.begin();
  }
  for (; at != defaults.end(); ++at) out.emplace_back(*at);
  return out;
}

// Joins the sender counts of one lane of a mailbox: the lane closes when its last sender goes.
void attach(Mailbox& m, std::size_t Mailbox::*senders) {
  std::lock_guard lock(m.mutex);
  ++(m.*senders);
}
void detach(Mailbox& m, std::size_t Mailbox::*senders) {
  {
    std::lock_guard lock(m.mutex);
    --(m.*senders);
  }
  m.ready.notify_all();
}

std::string debug_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += brisel_core::text::debug_quoted(names[i]);
  }
  return out + "]";
}

const char* target_name(CaptureTarget target) { return target == CaptureTarget::Hold ? "Hold" : "HandsFree"; }

// How long the hold chord is held alone before it arms and the dictation starts.
std::chrono::milliseconds arming_time(const std::set<std::string>& hold) {
  static const std::set<std::string> modifiers{"Alt", "Control", "Shift", "Super"};
  const bool modifiers_only = !hold.empty() && std::ranges::all_of(hold, [](const std::string& key) { return modifiers.contains(key); });
  return modifiers_only ? kModifierArming : kArming;
}

// The dispatcher's own state; nothing else touches it.
//
// A chord counts only when it is pressed afresh and alone: from a moment when nothing was down,
// its keys went down one after the other and nothing else happened, no other key or modifier,
// no button, no wheel, no key let go. Anything else between the chord's first key down and its
// last key up makes it part of a shortcut or a gesture of the program under the pointer
// (Control+Alt+Shift+Left, a Control+Alt drag, a zoom): nothing arms, a dictation the chord began
// is dropped unpasted, and the chord held on after the extra key or button is let go arms no
// more. Only a moment with nothing down makes it fresh again.
class Dispatcher {
 public:
  Dispatcher(shell::AppHandle& app, const NativeHotkeySeams& seams, std::vector<std::string> hold, std::vector<std::string> hands_free)
      : app_(app), seams_(seams), hold_(as_set(hold)), hands_free_(as_set(hands_free)) {}
  // A hands-free dictation whose ending chord is still down when the listener goes keeps its words
  // on the clipboard: nothing is left to tell whether the chord was alone.
  ~Dispatcher() { end_ending(PasteChoice::Where::Clipboard); }

  void run(Mailbox& m) {
    std::unique_lock lock(m.mutex);
    while (true) {
      if (!m.controls.empty()) {
        ControlMsg message = std::move(m.controls.front());
        m.controls.pop_front();
        lock.unlock();
        on_control(std::move(message));
        lock.lock();
        continue;
      }
      if (m.control_senders == 0) return;
      if (!m.keys.empty()) {
        RawKeyEvent event = std::move(m.keys.front());
        m.keys.pop_front();
        lock.unlock();
        on_key(event);
        lock.lock();
        continue;
      }
      if (m.key_senders == 0) return;
      const auto now = clock().now();
      if (arming_ && now >= *arming_) {
        lock.unlock();
        on_arming_fired();
        lock.lock();
        continue;
      }
      if (settle_ && now >= *settle_) {
        lock.unlock();
        on_settle_fired();
        lock.lock();
        continue;
      }
      auto deadline = now + kFar;
      if (arming_) deadline = std::min(deadline, *arming_);
      if (settle_) deadline = std::min(deadline, *settle_);
      clock().wait_until(lock, m.ready, deadline,
                         [&] { return !m.controls.empty() || !m.keys.empty() || m.control_senders == 0 || m.key_senders == 0; });
    }
  }

 private:
  // `Ending`: the chord was pressed again to end a hands-free dictation; whether its words are
  // pasted waits for that chord to be let go alone.
  enum class ChordState { Idle, Arming, Holding, HandsFree, Ending };
  struct Capture {
    std::set<std::string> accumulated;
    std::optional<std::set<std::string>> finalized;
  };

  brisel_core::sync::Clock& clock() { return *seams_.clock; }

  static bool is_other(const std::string& key) { return key == kOtherKey || key == kPointerButton; }

  void on_key(const RawKeyEvent& event) {
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - event.at).count();
    // The other keys and the pointer are the user's typing and clicking: their rhythm stays out of
    // the ordinary log.
    brisel_core::log::emit(is_other(event.key) ? brisel_core::log::Level::Debug : brisel_core::log::Level::Info, kTarget,
                           "Dictation: raw key event token={} pressed={} delay_ms={}", event.key, event.pressed, std::max<std::int64_t>(delay, 0));
    auto& down = is_other(event.key) ? others_ : held_;
    if (event.pressed) {
      down.insert(event.key);
    } else {
      down.erase(event.key);
    }
    joined_ = event.pressed && (is_other(event.key) || !(hold_.contains(event.key) || hands_free_.contains(event.key)));
    keep_freshness(event);
    if (capture_) {
      if (!is_other(event.key)) on_capture_key();
      return;
    }
    apply_chord_table(event.pressed);
  }

  // Fresh from a moment with nothing down, for as long as only keys of the chords go down.
  void keep_freshness(const RawKeyEvent& event) {
    if (held_.empty() && others_.empty()) {
      fresh_ = true;
    } else if (!event.pressed || is_other(event.key) || !(hold_.contains(event.key) || hands_free_.contains(event.key))) {
      fresh_ = false;
    }
  }

  bool hold_down_alone() const { return fresh_ && held_ == hold_; }
  bool hands_free_down_alone() const { return fresh_ && held_ == hands_free_; }
  bool hold_within_held() const {
    return std::all_of(hold_.begin(), hold_.end(), [&](const std::string& key) { return held_.count(key) > 0; });
  }

  void apply_chord_table(bool pressed) {
    switch (state_) {
      case ChordState::Idle:
        if (hold_down_alone()) {
          arming_ = clock().now() + arming_time(hold_);
          // The status window says to hold on until the microphone opens: a word spoken before
          // that is not heard.
          hud::show_holding(app_);
          state_ = ChordState::Arming;
        }
        return;
      case ChordState::Arming:
        if (hands_free_down_alone()) {
          arming_.reset();
          released_after_latch_ = false;
          seams_.spawn_pressed(app_);
          hud::show_listening_handsfree(app_);
          state_ = ChordState::HandsFree;
        } else if (!hold_down_alone()) {
          arming_.reset();
          hud::end_holding(app_);
          state_ = ChordState::Idle;
        }
        return;
      case ChordState::Holding:
        if (hands_free_down_alone()) {
          released_after_latch_ = false;
          hud::show_listening_handsfree(app_);
          state_ = ChordState::HandsFree;
        } else if (!hold_within_held()) {
          seams_.spawn_released(app_);
          state_ = ChordState::Idle;
        } else if (!fresh_) {
          brisel_core::log::info(kTarget, "Dictation: another key or the pointer joined the hold chord, the dictation is dropped");
          seams_.spawn_cancelled(app_);
          state_ = ChordState::Idle;
        }
        return;
      case ChordState::HandsFree:
        if (held_.empty()) {
          released_after_latch_ = true;
        } else if (released_after_latch_ && pressed && (hold_down_alone() || hands_free_down_alone())) {
          released_after_latch_ = false;
          ending_ = PasteChoice::pending();
          seams_.spawn_ended(app_, ending_);
          state_ = ChordState::Ending;
        }
        return;
      case ChordState::Ending:
        // Letting go of the chord key by key is no shortcut: only a press of anything else is.
        if (joined_) {
          brisel_core::log::info(kTarget, "Dictation: the chord that ended the hands-free dictation began a shortcut, its words stay on the clipboard");
          end_ending(PasteChoice::Where::Clipboard);
          state_ = ChordState::Idle;
        } else if (held_.empty()) {
          end_ending(PasteChoice::Where::Paste);
          state_ = ChordState::Idle;
        }
        return;
    }
  }

  void end_ending(PasteChoice::Where where) {
    if (auto choice = std::exchange(ending_, nullptr)) choice->decide(where);
  }

  // Leaves whatever the chords were doing for a capture: the arming's sign goes, a hands-free
  // dictation being ended keeps its words on the clipboard (the focus is on the settings page).
  void leave_chord_state() {
    if (state_ == ChordState::Arming) hud::end_holding(app_);
    end_ending(PasteChoice::Where::Clipboard);
    state_ = ChordState::Idle;
    arming_.reset();
  }

  void on_arming_fired() {
    arming_.reset();
    if (state_ == ChordState::Arming && hold_down_alone()) {
      brisel_core::log::info(kTarget, "Dictation: the hold chord armed, the dictation starts");
      seams_.spawn_pressed(app_);
      state_ = ChordState::Holding;
    }
  }

  void emit_capture_update(bool finalized, const std::set<std::string>& keys) {
    app_.emit("dictation-capture-update", nlohmann::json{{"finalized", finalized}, {"keys", as_chord(keys)}});
  }

  void on_capture_key() {
    capture_->accumulated.insert(held_.begin(), held_.end());
    if (!held_.empty()) {
      settle_.reset();
      emit_capture_update(false, held_);
    } else if (!capture_->accumulated.empty()) {
      settle_ = clock().now() + kSettle;
      emit_capture_update(false, capture_->accumulated);
    }
  }

  void on_settle_fired() {
    settle_.reset();
    if (!capture_ || capture_->accumulated.empty()) return;
    capture_->finalized = capture_->accumulated;
    brisel_core::log::info(kTarget, "Dictation: capture settled, finalizing on {}", debug_list(as_chord(*capture_->finalized)));
    emit_capture_update(true, *capture_->finalized);
    capture_->accumulated.clear();
  }

  void on_control(ControlMsg message) {
    switch (message.kind) {
      case ControlMsg::Kind::UpdateChords:
        hold_ = as_set(message.hold);
        hands_free_ = as_set(message.hands_free);
        return;
      case ControlMsg::Kind::StartCapture:
        brisel_core::log::info(kTarget, "Dictation: capture started for {}", target_name(message.target));
        capture_ = Capture{};
        leave_chord_state();
        settle_.reset();
        held_.clear();
        message.ack.set_value();
        return;
      case ControlMsg::Kind::FinishCapture: {
        std::optional<preferences::KeyChord> result;
        if (message.commit && capture_ && capture_->finalized) result = preferences::KeyChord{as_chord(*capture_->finalized)};
        brisel_core::log::info(kTarget, "Dictation: capture finished, commit={} result={}", message.commit,
                               result ? "Some(" + debug_list(result->keys) + ")" : std::string("None"));
        capture_.reset();
        settle_.reset();
        held_.clear();
        // Keys still down from the capture are not a fresh press of the chord.
        fresh_ = others_.empty() && held_.empty();
        message.reply.set_value(std::move(result));
        return;
      }
    }
  }

  shell::AppHandle& app_;
  const NativeHotkeySeams& seams_;
  std::set<std::string> hold_;
  std::set<std::string> hands_free_;
  // The six names down, and the other keys and the buttons (as their two names) down.
  std::set<std::string> held_;
  std::set<std::string> others_;
  bool fresh_ = true;
  // Whether the event being handled is the press of something outside the chords.
  bool joined_ = false;
  ChordState state_ = ChordState::Idle;
  bool released_after_latch_ = false;
  std::shared_ptr<PasteChoice> ending_;
  std::optional<Capture> capture_;
  // Deadlines of the arming and settle timers; absent while disarmed.
  std::optional<brisel_core::sync::SteadyTime> arming_;
  std::optional<brisel_core::sync::SteadyTime> settle_;
};

// Sends `message` and waits for the dispatcher's answer through `future`.
template <typename T>
std::expected<T, std::string> ask(ControlMsg message, std::future<T> future) {
  auto sender = control_sender();
  if (!sender) return std::unexpected(sender.error());
  if (!sender->send(std::move(message))) return std::unexpected(std::string(kNotActive));
  try {
    if constexpr (std::is_void_v<T>) {
      future.get();
      return {};
    } else {
      return future.get();
    }
  } catch (const std::future_error&) {
    return std::unexpected(std::string(kStoppedResponding));
  }
}

void spawn_dispatcher(shell::AppHandle& app, Channels channels, const preferences::DictationPreferences& prefs) {
  const std::uint64_t installation = ++installations;
  {
    std::lock_guard lock(HANDLE().mutex);
    HANDLE().control = std::move(channels.control);
    HANDLE().installation = installation;
  }
  set_backend(Backend::Native, PermissionStatus::Granted);
  auto inbox = std::make_shared<Inbox>(std::move(channels.inbox));
  app.link().spawn_blocking([inbox, hold = prefs.hold_shortcut.keys, hands_free = prefs.handsfree_shortcut.keys, installation](shell::AppHandle& app) mutable {
    run_dispatcher(app, std::move(*inbox), std::move(hold), std::move(hands_free), installation);
  });
}

}  // namespace

struct KeySender::Lane {
  explicit Lane(std::shared_ptr<Mailbox> m) : mailbox(std::move(m)) { attach(*mailbox, &Mailbox::key_senders); }
  ~Lane() { detach(*mailbox, &Mailbox::key_senders); }
  std::shared_ptr<Mailbox> mailbox;
};

KeySender::KeySender(std::shared_ptr<Mailbox> mailbox) : lane_(std::make_shared<Lane>(std::move(mailbox))) {}

bool KeySender::send(RawKeyEvent event) const {
  if (!lane_) return false;
  Mailbox& m = *lane_->mailbox;
  {
    std::lock_guard lock(m.mutex);
    if (!m.receiver_alive) return false;
    m.keys.push_back(std::move(event));
  }
  m.ready.notify_all();
  return true;
}

struct ControlSender::Lane {
  explicit Lane(std::shared_ptr<Mailbox> m) : mailbox(std::move(m)) { attach(*mailbox, &Mailbox::control_senders); }
  ~Lane() { detach(*mailbox, &Mailbox::control_senders); }
  std::shared_ptr<Mailbox> mailbox;
};

ControlSender::ControlSender(std::shared_ptr<Mailbox> mailbox) : lane_(std::make_shared<Lane>(std::move(mailbox))) {}

bool ControlSender::send(ControlMsg message) const {
  Mailbox& m = *lane_->mailbox;
  {
    std::lock_guard lock(m.mutex);
    if (!m.receiver_alive) return false;
    m.controls.push_back(std::move(message));
  }
  m.ready.notify_all();
  return true;
}

// Dropping the inbox ends every waiting request unanswered.
Inbox::~Inbox() {
  if (!mailbox_) return;
  std::deque<ControlMsg> dropped;
  std::deque<RawKeyEvent> dropped_keys;
  {
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->receiver_alive = false;
    dropped.swap(mailbox_->controls);
    dropped_keys.swap(mailbox_->keys);
  }
}

Channels make_channels() {
  auto mailbox = std::make_shared<Mailbox>();
  return Channels{KeySender(mailbox), ControlSender(mailbox), Inbox(mailbox)};
}

void to_json(nlohmann::json& out, const BackendStatus& status) {
  static constexpr const char* kPermissions[] = {"granted", "denied", "not_determined", "not_applicable"};
  nlohmann::json shortcut;
  if (status.shortcut) {
    shortcut = {{"text", status.shortcut->text},
                {"registered", status.shortcut->registered},
                {"reason", status.shortcut->reason ? nlohmann::json(*status.shortcut->reason) : nlohmann::json(nullptr)}};
  }
  out = nlohmann::json{{"backend", status.backend == Backend::Native ? "native" : "fallback"},
                       {"permission", kPermissions[static_cast<int>(status.permission)]},
                       {"shortcut", std::move(shortcut)}};
}

NativeHotkeySeams NativeHotkeySeams::defaults() {
  NativeHotkeySeams seams;
  seams.spawn_listener = [](shell::AppHandle& app, KeySender keys) -> std::expected<void, std::string> {
    if (!app.has_desktop()) return std::unexpected(std::string("there is no desktop"));
    return app.desktop()->listen_to_keys(std::move(keys));
  };
  seams.keys_reachable = [](shell::AppHandle& app, const std::vector<std::string>& names) { return app.desktop()->keys_reachable(names); };
  seams.spawn_pressed = [](shell::AppHandle& app) { app.link().spawn_blocking([](shell::AppHandle& app) { commands::on_hotkey_pressed(app); }); };
  seams.spawn_released = [](shell::AppHandle& app) { app.link().spawn_blocking([](shell::AppHandle& app) { commands::on_hotkey_released(app); }); };
  seams.spawn_ended = [](shell::AppHandle& app, std::shared_ptr<PasteChoice> where) {
    app.link().spawn_blocking([where = std::move(where)](shell::AppHandle& app) { commands::on_hotkey_released(app, where); });
  };
  seams.spawn_cancelled = [](shell::AppHandle& app) { app.link().spawn_blocking([](shell::AppHandle& app) { commands::on_hotkey_cancelled(app); }); };
  seams.clock = brisel_core::sync::system_clock();
  return seams;
}

const NativeHotkeySeams& native_hotkey_seams(shell::AppHandle& app) {
  static const NativeHotkeySeams defaults = NativeHotkeySeams::defaults();
  if (auto registered = app.state().get<NativeHotkeySeams>()) return *registered;
  return defaults;
}

std::set<std::string> as_set(const std::vector<std::string>& names) { return std::set<std::string>(names.begin(), names.end()); }

std::vector<std::string> as_chord(const std::set<std::string>& names) { return std::vector<std::string>(names.begin(), names.end()); }

void run_dispatcher(shell::AppHandle& app, Inbox inbox, std::vector<std::string> hold, std::vector<std::string> hands_free,
                    std::uint64_t installation) {
  {
    Dispatcher dispatcher(app, native_hotkey_seams(app), std::move(hold), std::move(hands_free));
    dispatcher.run(inbox.mailbox());
  }
  // A newer installation may have replaced this one meanwhile; its handle and status stay.
  bool current = false;
  {
    std::lock_guard lock(HANDLE().mutex);
    current = HANDLE().installation == installation;
    if (current) HANDLE().control.reset();
  }
  if (current) set_backend(Backend::Fallback, PermissionStatus::Granted);
  brisel_core::log::warn(kTarget, "Dictation: native listener dispatcher stopped");
}

std::expected<ControlSender, std::string> control_sender() {
  std::lock_guard lock(HANDLE().mutex);
  if (!HANDLE().control) return std::unexpected(std::string(kNotActive));
  return *HANDLE().control;
}

void update_chords(std::vector<std::string> hold, std::vector<std::string> hands_free) {
  auto sender = control_sender();
  if (!sender) return;
  ControlMsg message;
  message.kind = ControlMsg::Kind::UpdateChords;
  message.hold = std::move(hold);
  message.hands_free = std::move(hands_free);
  sender->send(std::move(message));
}

std::expected<void, std::string> start_capture(CaptureTarget target) {
  ControlMsg message;
  message.kind = ControlMsg::Kind::StartCapture;
  message.target = target;
  auto future = message.ack.get_future();
  return ask(std::move(message), std::move(future));
}

std::expected<std::optional<preferences::KeyChord>, std::string> finish_capture(bool commit) {
  ControlMsg message;
  message.kind = ControlMsg::Kind::FinishCapture;
  message.commit = commit;
  auto future = message.reply.get_future();
  return ask(std::move(message), std::move(future));
}

BackendStatus status() {
  std::lock_guard lock(STATUS().mutex);
  return STATUS().value;
}

void install(shell::AppHandle& app) {
  const auto& seams = native_hotkey_seams(app);
  const auto prefs = preferences::load_dictation_preferences(app);
  auto channels = make_channels();
  auto started = seams.spawn_listener(app, std::move(channels.keys));
  if (started) {
    unregister_shortcuts(app);
    set_shortcut_status(std::nullopt);
    spawn_dispatcher(app, std::move(channels), prefs);
    brisel_core::log::info(kTarget, "Dictation: native modifier-only listener installed");
    // A key of the hold chord that this display lacks: the chord could never fire, so the
    // fallback shortcut serves beside the listener.
    if (!seams.keys_reachable(app, prefs.hold_shortcut.keys)) (void)serve_fallback_shortcut(app, prefs.fallback_shortcut, true);
    return;
  }
  brisel_core::log::warn(kTarget, "Dictation: native listener unavailable ({}), using fallback shortcut '{}'", started.error(),
                         prefs.fallback_shortcut);
  {
    std::lock_guard lock(HANDLE().mutex);
    HANDLE().control.reset();
    HANDLE().installation = ++installations;
  }
  set_backend(Backend::Fallback, PermissionStatus::Granted);
  (void)serve_fallback_shortcut(app, prefs.fallback_shortcut, true);
}

std::expected<void, std::string> serve_fallback_shortcut(shell::AppHandle& app, const std::string& text, bool defaults_give_way) {
  std::optional<ShortcutFailure> first_failure;
  for (const auto& candidate : fallback_candidates(text, defaults_give_way)) {
    if (first_failure) brisel_core::log::info(kTarget, "Dictation: trying the fallback shortcut '{}' instead", candidate);
    auto registered = register_shortcut(app, candidate);
    if (registered) {
      set_shortcut_status(ShortcutStatus{candidate, true, std::nullopt});
      return {};
    }
    brisel_core::log::warn(kTarget, "Dictation: failed to register fallback shortcut: {}", registered.error().message);
    if (!first_failure) first_failure = registered.error();
  }
  set_shortcut_status(ShortcutStatus{text, false, first_failure->reason});
  return std::unexpected(first_failure->message);
}

BackendStatus retry(shell::AppHandle& app) {
  bool running = false;
  {
    std::lock_guard lock(HANDLE().mutex);
    running = HANDLE().control.has_value();
  }
  if (!running) install(app);
  return status();
}

bool fallback_wanted(shell::AppHandle& app) {
  if (status().backend == Backend::Fallback) return true;
  return !native_hotkey_seams(app).keys_reachable(app, preferences::load_dictation_preferences(app).hold_shortcut.keys);
}

}  // namespace app_lib::dictation::native_hotkey
