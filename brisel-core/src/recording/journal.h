// What the user adds to one running recording besides its audio: notes and markers (in the order
// they were accepted), gaps, and the consent record, written to the meeting folder's
// "extras-journal.json" after each change, so that neither a crash of the application nor a
// reload of its pages loses them. They join the meeting's stored extras when the meeting is saved.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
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

// A stretch the recording did not capture: where it begins and how long it is, in seconds, and why.
struct JournalGap {
  double t = 0.0;
  double duration = 0.0;
  std::string reason;
  bool operator==(const JournalGap&) const = default;
};

// The parts of a meeting's extras that the journal adds to. The consent record is kept as its
// compact JSON text: the caller reads and checks the record itself.
struct JournalExtras {
  std::vector<double> markers;
  std::vector<TypedNote> notes;
  std::vector<JournalGap> gaps;
  std::optional<std::string> consent;
};

// Two times closer than this are one moment (compared in whole microseconds, so that times typed
// a millisecond apart stay apart).
inline constexpr double kSameMoment = 0.001;

inline constexpr std::string_view kJournalFile = "extras-journal.json";

// Every time finite; every note text trimmed and not empty; no two markers, no two notes of one
// text and no two gaps of one reason at the same moment; every gap's length finite and not negative.
class ExtrasJournal {
 public:
  // Trims the text; false (and no change) when `t` is not finite, the text is empty or the same
  // note is already there at the same moment.
  bool add_note(std::string_view text, double t);
  // False when `t` is not finite or a marker is already there at the same moment.
  bool add_marker(double t);
  // False when a time is not finite, the length is negative or the same gap is already there.
  bool add_gap(double t, double duration, std::string_view reason);
  // The recording's consent record (compact JSON); false when it is the one kept already.
  bool set_consent(std::string record);

  const std::vector<double>& markers() const { return markers_; }
  const std::vector<TypedNote>& notes() const { return notes_; }
  const std::vector<JournalGap>& gaps() const { return gaps_; }
  const std::optional<std::string>& consent() const { return consent_; }
  bool empty() const { return markers_.empty() && notes_.empty() && gaps_.empty() && !consent_; }
  // Takes in every entry of `other` that keeps the rules, and its consent record when this has none.
  void absorb(const ExtrasJournal& other);

  // The union of `extras`' lists and the journal's, each sorted by time; of two entries at the
  // same moment the extras' one wins, and so does the extras' consent record. Entries that break
  // the rules above are left out.
  JournalExtras merge_into(JournalExtras extras) const;

  // {"markers":[…],"notes":[{"t":…,"text":…},…]}, compact, times with at least one decimal, then
  // "gaps":[{"t":…,"duration":…,"reason":…},…] and "consent":{…} when there are any.
  std::string to_json() const;
  // Reads a journal file's text: the form above, or one of notes and markers alone as earlier
  // versions wrote it. Entries that break the rules are left out; a text that is not such an
  // object fails with the reason.
  static std::expected<ExtrasJournal, std::string> parse(std::string_view text);

  // Writes the journal file into `folder` through "extras-journal.json.tmp" and a rename.
  std::expected<void, std::string> write_to(const std::filesystem::path& folder) const;
  // The journal file in `folder`; nothing when there is none, an error when it cannot be read.
  static std::expected<std::optional<ExtrasJournal>, std::string> read_from(const std::filesystem::path& folder);

 private:
  std::vector<double> markers_;
  std::vector<TypedNote> notes_;
  std::vector<JournalGap> gaps_;
  std::optional<std::string> consent_;
};

}  // namespace brisel_core::recording::journal
