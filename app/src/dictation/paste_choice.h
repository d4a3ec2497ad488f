// Where the words of a dictation that is being released go: pasted into the focused window, or
// left on the clipboard alone. Most releases decide at once; a hands-free dictation ended by a
// press of the chord decides only once that chord is let go, for the chord may turn out to begin
// a shortcut of the desktop (a workspace switch), which moves the focus to another window.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "sync/clock.h"

namespace app_lib::dictation {

class PasteChoice {
 public:
  enum class Where { Paste, Clipboard };

  // Already decided.
  static std::shared_ptr<PasteChoice> made(Where where);
  // Undecided until `decide`.
  static std::shared_ptr<PasteChoice> pending();

  // The first decision holds; later ones change nothing.
  void decide(Where where);
  // The decision, waiting for it until `deadline` of `clock`. A choice nobody made by then keeps
  // the words on the clipboard: pasting late could land in whatever window has the focus then.
  Where await(brisel_core::sync::Clock& clock, brisel_core::sync::SteadyTime deadline);
  std::optional<Where> decided() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Where> where_;
};

}  // namespace app_lib::dictation
