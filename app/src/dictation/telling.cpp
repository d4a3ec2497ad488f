/*
 * Turns a failure's error text or paste step into a title and a body by fixed rules, with no state
 * and no calls out. Paste outcomes split first on whether the words are still on the clipboard,
 * since that decides whether pressing Ctrl+V can be advised.
 */
#include "dictation/telling.h"

namespace app_lib::dictation::telling {
namespace {

constexpr auto kOnClipboard = "Your dictation is on the clipboard";
constexpr auto kPasteIt = " Press Ctrl+V to paste it where you want it.";

// Starts with a space because it is appended to a finished sentence; empty when not kept, so
// nothing trails.
std::string kept_words(bool kept) { return kept ? " It is also kept in the dictation history." : ""; }

}  // namespace

Told start_failed(const std::string& reason) {
  constexpr auto kTitle = "Dictation didn't start";
  // Matched whole against the text the session's start returns: rewording it there drops this case
  // to the generic message below.
  if (reason == "No default input device found") {
    return {kTitle, "No microphone is connected. Connect one, or choose one in the sound settings, then try again."};
  }
  // Only the beginning is compared, so whatever detail follows it is left out of the message.
  if (reason.starts_with("Failed to connect to the sound server")) {
    return {kTitle, "The sound server isn't running, so no microphone can be heard. Start it (PulseAudio or PipeWire), then try again."};
  }
  return {kTitle, "Brisel couldn't start listening: " + reason};
}

Told transcription_failed(const std::string& reason) {
  return {"Your dictation couldn't be turned into text", "Nothing was pasted. The speech model said: " + reason};
}

Told paste_failed(const text_insert::PasteFailure& failure, bool kept) {
  using Step = text_insert::PasteFailure::Step;
  if (failure.on_clipboard) {
    // Stands for a failed key step; Focus and NotTaken replace it below.
    std::string why = "This desktop didn't let Brisel press Ctrl+V for you, so it wasn't pasted.";
    if (failure.step == Step::Focus) why = "No window had the keyboard focus, so it wasn't pasted.";
    if (failure.step == Step::NotTaken) why = "The window with the keyboard focus didn't take it from the clipboard, so it may not have been pasted.";
    return {kOnClipboard, why + kPasteIt + kept_words(kept)};
  }
  // Here a Permission failure gets the second text, and NotTaken means the clipboard's text was
  // replaced.
  std::string why = failure.step == Step::Clipboard ? "The clipboard couldn't be reached, so it wasn't pasted."
                                                    : "This desktop didn't let Brisel paste it.";
  if (failure.step == Step::NotTaken) {
    why = "The window with the keyboard focus didn't take it from the clipboard, and another program has put its own text there since.";
  }
  // No "also" here: the history is the only place named.
  return {"Your dictation wasn't pasted", why + (kept ? " It is kept in the dictation history." : "")};
}

Told kept_from_another_window(bool on_clipboard, bool kept) {
  const std::string why = "The keys that ended it began a shortcut, so it wasn't pasted into the window that came forward.";
  if (on_clipboard) return {kOnClipboard, why + kPasteIt + kept_words(kept)};
  return {"Your dictation wasn't pasted", why + (kept ? " It is kept in the dictation history." : "")};
}

}  // namespace app_lib::dictation::telling
