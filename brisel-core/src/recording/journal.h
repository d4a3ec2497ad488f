// The notes and markers of one running recording, kept in the order they were accepted and
// written to the meeting folder's "extras-journal.json" after each change, so that a crash of the
// application does not lose them. They join the meeting's stored extras when the meeting is saved.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brisel_core::recording::journal {

// A note typed during the recording: seconds from its start, and the text.
struct TypedNote {
  double t = 0.0;
  std::string text;
  bool operator==(const TypedNote&) const = default;
};

// The two lists of a meeting's extras that the journal adds to; everything else in the extras
// passes through a merge untouched, so the caller keeps it.
struct MarkersAndNotes {
  std::vector<double> markers;
  std::vector<TypedNote> notes;
};

// Two times closer than this are one moment (compared in whole microseconds, so that times typed
// a millisecond apart stay apart).
inline constexpr double kSameMoment = 0.001;

inline constexpr std::string_view kJournalFile = "extras-journal.json";

// Every time finite; every note text trimmed and not empty; no two markers, and no two notes of
// one text, at the same moment.
class ExtrasJournal {
 public:
  // Trims the text; false (and no change) when `t` is not finite, the text is empty or the same
  // note is already there at the same moment.
  bool add_note(std::string_view text, double t);
  // False when `t` is not finite or a marker is already there at the same moment.
  bool add_marker(double t);

  const std::vector<double>& markers() const { return markers_; }
  const std::vector<TypedNote>& notes() const { return notes_; }
  bool empty() const { return markers_.empty() && notes_.empty(); }

  // The union of `extras`' lists and the journal's, each sorted by time; of two entries at the
  // same moment the extras' one wins. Entries that break the rules above are left out.
  MarkersAndNotes merge_into(MarkersAndNotes extras) const;

  // {"markers":[…],"notes":[{"t":…,"text":…},…]}, compact, times with at least one decimal.
  std::string to_json() const;

  // Writes the journal file into `folder` through "extras-journal.json.tmp" and a rename.
  std::expected<void, std::string> write_to(const std::filesystem::path& folder) const;

 private:
  std::vector<double> markers_;
  std::vector<TypedNote> notes_;
};

}  // namespace brisel_core::recording::journal
