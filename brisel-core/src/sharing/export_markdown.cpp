/*
 * Renders the export document as Markdown, as a plain-text recap and as a mailto link that carries
 * the recap. Each form is built by appending to one string, section by section, and empty sections
 * leave no heading. The time stamp defined here is also what the Word and PDF writers print.
 */
#include "sharing/export_markdown.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

namespace brisel_core::sharing::export_ {
namespace {

// `marker` is ignored when `numbered` is set. A first decision at 65 s becomes "1. [01:05] " and
// its text.
void append_items(std::string& out, std::string_view heading, const std::vector<Item>& items, std::string_view marker, bool numbered) {
  if (items.empty()) return;
  out += "\n## ";
  out += heading;
  out += "\n\n";
  std::size_t n = 0;
  for (const auto& item : items) {
    out += numbered ? fmt::format("{}. ", ++n) : std::string(marker);
    out += stamp(item.t);
    out += item.text;
    out += '\n';
  }
}

void append_recap_list(std::string& out, std::string_view heading, const std::vector<Item>& items) {
  if (items.empty()) return;
  out += "\n";
  out += heading;
  out += "\n";
  for (const auto& item : items) {
    out += "- ";
    out += item.text;
    out += '\n';
  }
}

}  // namespace

std::string stamp(std::optional<double> seconds) {
  // NaN needs its own test because it compares false with 0.
  if (!seconds || std::isnan(*seconds) || *seconds < 0) return {};
  // Rounded down; past the 64-bit range the count saturates rather than wraps.
  const double floored = std::floor(*seconds);
  // The limit is 2^64. Converting a double that large, or infinity, to an integer is undefined, so
  // it is caught first.
  const std::uint64_t s = floored >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(floored);
  if (s <= 3599) return fmt::format("[{:02}:{:02}] ", s / 60, s % 60);
  // 3725 s gives 1, then 125 / 60 = 2, then 5: "[1:02:05] ".
  return fmt::format("[{}:{:02}:{:02}] ", s / 3600, s % 3600 / 60, s % 60);
}

std::string markdown(const Doc& doc, const Include& include) {
  std::string out = "# " + doc.title + "\n\n_" + doc.meta + "_\n";
  if (include.outcome) {
    if (!doc.summary.empty()) out += "\n## Summary\n\n" + doc.summary + "\n";
    append_items(out, "Decisions", doc.decisions, "", true);
    append_items(out, "Actions", doc.actions, "- [ ] ", false);
    append_items(out, "Your notes", doc.notes, "- ", false);
  }
  if (include.transcript && !doc.lines.empty()) {
    out += "\n## Transcript\n\n";
    for (const auto& line : doc.lines) {
      // The stamp's trailing space must go, since Markdown does not close bold after a space:
      // "**[01:05]** text".
      std::string time = stamp(line.t);
      while (!time.empty() && time.back() == ' ') time.pop_back();
      out += "**" + time;
      if (line.speaker) out += " " + *line.speaker + ":";
      out += "** " + line.text;
      if (line.edited) out += " _(edited)_";
      out += "\n\n";
    }
  }
  if (doc.consent) out += "\n## Consent\n\n" + *doc.consent + "\n";
  // The blank line before the rule matters: directly under text, "---" would turn that text into a
  // heading.
  out += "\n---\n\nWritten on this device by Brisel.\n";
  return out;
}

// Takes no selection, so the outcome and notes go in whatever the user chose to export; consent is
// left out.
std::string email_recap(const Doc& doc) {
  std::string out = doc.title + "\n" + doc.meta + "\n";
  append_recap_list(out, "ACTIONS", doc.actions);
  append_recap_list(out, "DECISIONS", doc.decisions);
  if (!doc.summary.empty()) out += "\nSUMMARY\n" + doc.summary + "\n";
  append_recap_list(out, "NOTES", doc.notes);
  return out;
}

std::string mailto(const Doc& doc) { return mailto_for(doc.title, email_recap(doc)); }

std::string mailto_for(std::string_view subject, std::string_view body) {
  // Encoding both values keeps an "&" or "=" in the text from being read as the link's own
  // separators.
  return "mailto:?subject=" + url_encode(subject) + "&body=" + url_encode(body);
}

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that the shift below gives an index from 0 to 15. "é" (C3 A9) becomes "%C3%A9",
  // and a space "%20" rather than "+".
  for (const unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace brisel_core::sharing::export_
