#include "recording/journal.h"

#include <algorithm>
#include <cmath>

#include "database/models/json_writer.h"
#include "recording/atomic_file.h"
#include "text/unicode.h"

namespace brisel_core::recording::journal {

namespace {

// Compared in whole microseconds: in binary floating point 12.001 - 12.0 comes out just below
// 0.001, and two moments a millisecond apart as typed must stay two moments.
bool same_moment(double a, double b) {
  constexpr double kMicros = 1e6;
  if (std::abs(a) < 1e12 && std::abs(b) < 1e12) {
    return std::llabs(std::llround(a * kMicros) - std::llround(b * kMicros)) < std::llround(kSameMoment * kMicros);
  }
  return std::abs(a - b) < kSameMoment;
}

bool has_marker_near(const std::vector<double>& markers, double t) {
  return std::any_of(markers.begin(), markers.end(), [&](double m) { return same_moment(m, t); });
}

bool has_note_near(const std::vector<TypedNote>& notes, std::string_view text, double t) {
  return std::any_of(notes.begin(), notes.end(), [&](const TypedNote& n) { return n.text == text && same_moment(n.t, t); });
}

// Appends the note when it keeps the rules; the text is trimmed first.
bool take_note(std::vector<TypedNote>& notes, std::string_view text, double t) {
  const std::string_view trimmed = text::trim_unicode_space(text);
  if (!std::isfinite(t) || trimmed.empty() || has_note_near(notes, trimmed, t)) return false;
  notes.push_back({t, std::string(trimmed)});
  return true;
}

bool take_marker(std::vector<double>& markers, double t) {
  if (!std::isfinite(t) || has_marker_near(markers, t)) return false;
  markers.push_back(t);
  return true;
}

}  // namespace

bool ExtrasJournal::add_note(std::string_view text, double t) { return take_note(notes_, text, t); }

bool ExtrasJournal::add_marker(double t) { return take_marker(markers_, t); }

MarkersAndNotes ExtrasJournal::merge_into(MarkersAndNotes extras) const {
  MarkersAndNotes merged;
  for (const double t : extras.markers) take_marker(merged.markers, t);
  for (const double t : markers_) take_marker(merged.markers, t);
  for (const auto& note : extras.notes) take_note(merged.notes, note.text, note.t);
  for (const auto& note : notes_) take_note(merged.notes, note.text, note.t);
  // Every time is finite here, so the ordinary order is the total order.
  std::stable_sort(merged.markers.begin(), merged.markers.end());
  std::stable_sort(merged.notes.begin(), merged.notes.end(), [](const TypedNote& a, const TypedNote& b) { return a.t < b.t; });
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
  out += "]}";
  return out;
}

std::expected<void, std::string> ExtrasJournal::write_to(const std::filesystem::path& folder) const {
  const auto file = folder / kJournalFile;
  auto temporary = file;
  temporary += ".tmp";
  return atomic_file::write_via(file, temporary, to_json());
}

}  // namespace brisel_core::recording::journal
