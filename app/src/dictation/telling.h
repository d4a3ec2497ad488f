// What the user is told when a dictation does not end with its words in the focused field: the
// title and the sentence the status window (and, while the main window is hidden, a
// notification) shows, in plain words. The technical reason stays in the log and in
// "dictation-error".
#pragma once

#include <string>

#include "dictation/text_insert.h"

namespace app_lib::dictation::telling {

struct Told {
  std::string title;
  std::string body;
  bool operator==(const Told&) const = default;
};

// The microphone could not be opened, or the session could not start; `reason` is the start's error.
Told start_failed(const std::string& reason);
// The words could not be turned into text; `reason` is the transcription's error.
Told transcription_failed(const std::string& reason);
// The paste failed; `kept` says whether the words are in the dictation history.
Told paste_failed(const text_insert::PasteFailure& failure, bool kept);
// A hands-free dictation ended by keys that began a shortcut: the words went to the clipboard
// (`on_clipboard`), or not even there, rather than into the window the shortcut brought forward.
Told kept_from_another_window(bool on_clipboard, bool kept);

}  // namespace app_lib::dictation::telling
