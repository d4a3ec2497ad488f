/*
 * Keeps markers, notes, gaps and a consent record, and stores them as one JSON file in a folder.
 * Entries from callers, from another journal and from a parsed file pass through the same take
 * functions, which refuse times that are not finite and repeats of what is already there. Adding
 * changes memory only: write_to stores the whole journal through a temporary file and a rename,
 * and read_from loads it back. merge_into leaves the journal as it is and returns a combined copy
 * sorted by time.
 */
#include "recording/journal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "database/models/json_writer.h"
#include "recording/atomic_file.h"
#include "text/unicode.h"

namespace brisel_core::recording::journal {

namespace {

// Compared in whole microseconds: in binary floating point 12.001 - 12.0 comes out just below
// 0.001, and two moments a millisecond apart as typed must stay two moments.
bool same_moment(double a, double b) {
  constexpr double kMicros = 1e6;
  // Below 1e12 the scaled values stay under 1e18, so they and their difference fit a 64-bit
  // integer. Larger times would leave the range of llround and are subtracted as they are.
  if (std::abs(a) < 1e12 && std::abs(b) < 1e12) {
    return std::llabs(std::llround(a * kMicros) - std::llround(b * kMicros)) < std::llround(kSameMoment * kMicros);
  }
  return std::abs(a - b) < kSameMoment;
}

bool has_marker_near(const std::vector<double>& markers, double t) {
  return std::any_of(markers.begin(), markers.end(), [&](double m) { return same_moment(m, t); });
}

// Text and moment must both match: different notes typed at one moment are all kept, and so is the
// same text typed again later.
bool has_note_near(const std::vector<TypedNote>& notes, std::string_view text, double t) {
  return std::any_of(notes.begin(), notes.end(), [&](const TypedNote& n) { return n.text == text && same_moment(n.t, t); });
}

// Appends the note when it keeps the rules; the text is trimmed first.
bool take_note(std::vector<TypedNote>& notes, std::string_view text, double t) {
  const std::string_view trimmed = text::trim_unicode_space(text);
  // Testing the trimmed text refuses a note of spaces alone, and finds "ok " to be a repeat of
  // "ok" at the same moment.
  if (!std::isfinite(t) || trimmed.empty() || has_note_near(notes, trimmed, t)) return false;
  notes.push_back({t, std::string(trimmed)});
  return true;
}

bool take_marker(std::vector<double>& markers, double t) {
  if (!std::isfinite(t) || has_marker_near(markers, t)) return false;
  markers.push_back(t);
  return true;
}

// The duration takes no part in the comparison: a gap given again for the same moment and reason
// is refused, and the first duration stays even if the later one is longer. A duration of 0 is
// accepted.
bool take_gap(std::vector<JournalGap>& gaps, double t, double duration, std::string_view reason) {
  if (!std::isfinite(t) || !std::isfinite(duration) || duration < 0) return false;
  if (std::any_of(gaps.begin(), gaps.end(), [&](const JournalGap& g) { return g.reason == reason && same_moment(g.t, t); })) return false;
  gaps.push_back({t, duration, std::string(reason)});
  return true;
}

// The value at `key` of the object when it is a number; nothing otherwise.
std::optional<double> number_at(const nlohmann::ordered_json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

}  // namespace

bool ExtrasJournal::add_note(std::string_view text, double t) { return take_note(notes_, text, t); }

bool ExtrasJournal::add_marker(double t) { return take_marker(markers_, t); }

bool ExtrasJournal::add_gap(double t, double duration, std::string_view reason) { return take_gap(gaps_, t, duration, reason); }

// Replaces an earlier record; false means the same text was already held. to_json puts the text
// into the file unescaped, so it must itself be valid JSON, and parse takes it back only when it
// is an object.
bool ExtrasJournal::set_consent(std::string record) {
  if (consent_ == record) return false;
  consent_ = std::move(record);
  return true;
}

// What this journal already holds wins: a repeat from `other` is dropped, and its consent is taken
// only when there is none here. New entries go at the end, unsorted.
void ExtrasJournal::absorb(const ExtrasJournal& other) {
  for (const double t : other.markers_) add_marker(t);
  for (const auto& note : other.notes_) add_note(note.text, note.t);
  for (const auto& gap : other.gaps_) add_gap(gap.t, gap.duration, gap.reason);
  if (!consent_ && other.consent_) consent_ = other.consent_;
}

JournalExtras ExtrasJournal::merge_into(JournalExtras extras) const {
  JournalExtras merged;
  // The entries of `extras` go first, so where both sides have the same moment, theirs is the time
  // kept. They pass the same rules, which also drops repeats within `extras` itself.
  for (const double t : extras.markers) take_marker(merged.markers, t);
  for (const double t : markers_) take_marker(merged.markers, t);
  for (const auto& note : extras.notes) take_note(merged.notes, note.text, note.t);
  for (const auto& note : notes_) take_note(merged.notes, note.text, note.t);
  for (const auto& gap : extras.gaps) take_gap(merged.gaps, gap.t, gap.duration, gap.reason);
  for (const auto& gap : gaps_) take_gap(merged.gaps, gap.t, gap.duration, gap.reason);
  merged.consent = extras.consent ? std::move(extras.consent) : consent_;
  // Every time is finite here, so the ordinary order is the total order.
  std::stable_sort(merged.markers.begin(), merged.markers.end());
  // Stable, so notes with equal times keep the order they were taken in, those of `extras` first.
  std::stable_sort(merged.notes.begin(), merged.notes.end(), [](const TypedNote& a, const TypedNote& b) { return a.t < b.t; });
  std::stable_sort(merged.gaps.begin(), merged.gaps.end(), [](const JournalGap& a, const JournalGap& b) { return a.t < b.t; });
  return merged;
}

std::string ExtrasJournal::to_json() const {
  namespace json = database::models::json;
  std::string out = "{\"markers\":[";
  for (std::size_t i = 0; i < markers_.size(); ++i) {
    if (i) out.push_back(',');
    json::write_real(out, markers_[i]);
  }
  out += "],\"notes\":[";
  for (std::size_t i = 0; i < notes_.size(); ++i) {
    if (i) out.push_back(',');
    json::ObjectWriter(out).real("t", notes_[i].t).text("text", notes_[i].text).close();
  }
  out += "]";
  // Written only when there are any, so a journal of notes and markers keeps its earlier form.
  if (!gaps_.empty()) {
    out += ",\"gaps\":[";
    for (std::size_t i = 0; i < gaps_.size(); ++i) {
      if (i) out.push_back(',');
      json::ObjectWriter(out).real("t", gaps_[i].t).real("duration", gaps_[i].duration).text("reason", gaps_[i].reason).close();
    }
    out += "]";
  }
  if (consent_) out += ",\"consent\":" + *consent_;
  out += "}";
  return out;
}

std::expected<ExtrasJournal, std::string> ExtrasJournal::parse(std::string_view text) {
  // In its own order: the consent record is kept as the text it was written as.
  const auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::unexpected(std::string("the journal is not a JSON object"));
  ExtrasJournal journal;
  // A key that is missing or holds no array reads as an empty list. In the loops below a malformed
  // entry is skipped alone, so the rest of the journal survives it.
  const auto list = [&](const char* key) {
    const auto found = value.find(key);
    return found != value.end() && found->is_array() ? *found : nlohmann::ordered_json::array();
  };
  for (const auto& marker : list("markers")) {
    if (marker.is_number()) journal.add_marker(marker.get<double>());
  }
  for (const auto& note : list("notes")) {
    const auto t = note.is_object() ? number_at(note, "t") : std::nullopt;
    if (t && note.contains("text") && note["text"].is_string()) journal.add_note(note["text"].get<std::string>(), *t);
  }
  for (const auto& gap : list("gaps")) {
    const auto t = gap.is_object() ? number_at(gap, "t") : std::nullopt;
    const auto duration = gap.is_object() ? number_at(gap, "duration") : std::nullopt;
    if (t && duration && gap.contains("reason") && gap["reason"].is_string()) journal.add_gap(*t, *duration, gap["reason"].get<std::string>());
  }
  if (const auto consent = value.find("consent"); consent != value.end() && consent->is_object()) {
    journal.consent_ = consent->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  return journal;
}

std::expected<void, std::string> ExtrasJournal::write_to(const std::filesystem::path& folder) const {
  const auto file = folder / kJournalFile;
  auto temporary = file;
  // Beside the journal, as write_via requires. The name is fixed, so two writes to one folder must
  // not overlap.
  temporary += ".tmp";
  return atomic_file::write_via(file, temporary, to_json());
}

std::expected<std::optional<ExtrasJournal>, std::string> ExtrasJournal::read_from(const std::filesystem::path& folder) {
  const auto file = folder / kJournalFile;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    // `exists` also answers false when the look itself failed; only with `ec` clear is there no
    // journal, which is an empty result and not an error.
    if (ec) return std::unexpected(ec.message());
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A file that could not be opened is caught here; an empty one passes and is refused by parse.
  if (!in && !in.eof()) return std::unexpected("could not read " + file.string());
  auto journal = parse(text.str());
  if (!journal) return std::unexpected(journal.error());
  return std::optional<ExtrasJournal>(std::move(*journal));
}

}  // namespace brisel_core::recording::journal
