#include "sessions/outcome.h"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "database/repositories/summary.h"
#include "sessions/outcome_text_rules.h"
#include "text/unicode.h"

namespace brisel_core::sessions::outcome {
namespace {

using database::repositories::summary::SummaryProcessesRepository;

constexpr std::string_view kEnDash = "\u2013";
constexpr std::string_view kBullet = "\u2022 ";

std::string_view trim(std::string_view s) { return text::trim_unicode_space(s); }

// Every `marker` taken out, left to right; a removal that makes a new marker does not recurse.
std::string remove_all(std::string_view s, std::string_view marker) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t at = 0;;) {
    const std::size_t found = s.find(marker, at);
    out.append(s.substr(at, found == std::string_view::npos ? std::string_view::npos : found - at));
    if (found == std::string_view::npos) return out;
    at = found + marker.size();
  }
}

// Bold and underline-bold markers go everywhere, "**" first, as models scatter both.
std::string without_bold(std::string_view s) { return remove_all(remove_all(s, "**"), "__"); }

void drop_trailing(std::string& s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.pop_back();
}

// The lines of the text: split at line feeds, a carriage return before one dropped with it; the
// empty piece after a final line feed is no line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The first place of `needle` (lower-case ASCII) in `haystack`, ASCII letters compared without
// case. Every marker searched for is ASCII, so a match always starts and ends on a character
// boundary of the text itself, and no other character can lower-case into one of its letters.
std::size_t find_ci(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && text::ascii_lower(haystack[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool equals_ci_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) {
    return w.size() == text.size() && find_ci(text, w) == 0;
  });
}

// Skips the separators written between a time stamp and its text: spaces, "-", ":" and en dashes.
std::string_view skip_stamp_separators(std::string_view s) {
  for (;;) {
    if (!s.empty() && (s.front() == ' ' || s.front() == '-' || s.front() == ':')) {
      s.remove_prefix(1);
    } else if (s.starts_with(kEnDash)) {
      s.remove_prefix(kEnDash.size());
    } else {
      return s;
    }
  }
}

// The summary lines, else (when they are all blank) the preamble, cleaned and joined.
std::string summary_text(const std::vector<std::string_view>& summary, const std::vector<std::string_view>& preamble) {
  const bool has_summary = std::any_of(summary.begin(), summary.end(), [](std::string_view l) { return !trim(l).empty(); });
  const auto& source = has_summary ? summary : preamble;
  std::string joined;
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (i) joined.push_back('\n');
    joined += without_bold(trim(source[i]));
  }
  return std::string(trim(joined));
}

// Whether the line, ignoring its indentation, opens with a top-level "# " heading.
bool is_top_level_heading(std::string_view line) {
  return text::trim_unicode_space(line).starts_with("# ");
}

}  // namespace

std::expected<std::optional<OutcomeContent>, std::string> load_outcome(database::Pool& pool, std::string_view meeting_id) {
  auto record = SummaryProcessesRepository::get_summary_data(pool, meeting_id);
  if (!record) return std::unexpected("Failed to load outcome: " + record.error().display());
  if (!*record || !(*record)->result) return std::optional<OutcomeContent>{};
  return outcome_from_result(*(*record)->result);
}

std::optional<OutcomeContent> outcome_from_result(std::string_view result) {
  const auto document = nlohmann::json::parse(result, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  const auto markdown = document.find("markdown");
  if (markdown == document.end() || !markdown->is_string()) return std::nullopt;
  const auto& text = markdown->get_ref<const std::string&>();
  if (trim(text).empty()) return std::nullopt;
  return parse_outcome_markdown(text);
}

OutcomeContent parse_outcome_markdown(std::string_view markdown) {
  const auto lines = split_lines(markdown);
  const auto section_of = [](const std::string& title) { return english_section(text::to_lower(title)); };

  // One English heading anywhere means the headings are read by their words, never by position.
  const bool english = std::any_of(lines.begin(), lines.end(), [&](std::string_view line) {
    const auto title = heading_title(line);
    return title && section_of(*title);
  });

  OutcomeContent out;
  std::vector<std::string_view> preamble, summary;
  Section section = Section::Preamble;
  int positional = 0;  // headings mapped by position so far
  for (std::string_view line : lines) {
    if (const auto title = heading_title(line)) {
      const bool top_level_in_preamble = section == Section::Preamble && is_top_level_heading(line);
      if (const auto named = section_of(*title)) {
        section = *named;
      } else if (english || top_level_in_preamble) {
        // A document title ("# Møde") before any other heading keeps the preamble.
        section = top_level_in_preamble ? Section::Preamble : Section::Ignored;
      } else {
        static constexpr std::array kByPosition = {Section::Summary, Section::Decisions, Section::Actions};
        section = positional < static_cast<int>(kByPosition.size()) ? kByPosition[positional] : Section::Ignored;
        ++positional;
      }
      continue;
    }
    switch (section) {
      case Section::Preamble: preamble.push_back(line); break;
      case Section::Summary: summary.push_back(line); break;
      case Section::Decisions:
        if (auto item = list_item_text(line)) out.decisions.push_back(std::move(*item));
        break;
      case Section::Actions:
        if (auto item = list_item_text(line)) out.actions.push_back(std::move(*item));
        break;
      case Section::Ignored: break;
    }
  }
  out.summary = summary_text(summary, preamble);
  return out;
}

std::optional<std::string> heading_title(std::string_view line) {
  const std::string_view t = trim(line);
  if (t.empty()) return std::nullopt;
  if (t.front() == '#') {
    const std::size_t after = t.find_first_not_of('#');
    if (after == std::string_view::npos || t[after] != ' ') return std::nullopt;
    std::string title = without_bold(trim(t.substr(after)));
    drop_trailing(title, ":");
    return title;
  }
  if (t.starts_with("**") && t.size() >= 4) {
    std::string_view inner;
    if (t.ends_with("**")) {
      inner = t.substr(2, t.size() - 4);
    } else if (t.size() > 4 && t.ends_with("**:")) {
      inner = t.substr(2, t.size() - 5);
    } else {
      return std::nullopt;  // "**Owner:** Bob" is a line of bold text, not a heading
    }
    if (inner.empty() || inner.find("**") != std::string_view::npos) return std::nullopt;
    std::string title(trim(inner));
    drop_trailing(title, ":");
    return title;
  }
  return std::nullopt;
}

std::optional<Section> english_section(std::string_view lowered_title) {
  static constexpr std::pair<std::string_view, Section> kKeywords[] = {
      {"decision", Section::Decisions}, {"action", Section::Actions}, {"next step", Section::Actions},
      {"to-do", Section::Actions},      {"todo", Section::Actions},   {"to do", Section::Actions},
      {"summary", Section::Summary},    {"overview", Section::Summary},
  };
  for (const auto& [keyword, section] : kKeywords) {
    if (lowered_title.find(keyword) != std::string_view::npos) return section;
  }
  return std::nullopt;
}

std::optional<std::string> list_item_text(std::string_view line) {
  std::string_view t = trim(line);
  // Blank, a rule ("---") or a table separator ("|---|---|").
  if (t.find_first_not_of(" -:|") == std::string_view::npos) return std::nullopt;
  if (t.size() > 1 && (t.starts_with("- ") || t.starts_with("* ") || t.starts_with("+ "))) {
    t.remove_prefix(2);
  } else if (t.starts_with(kBullet)) {
    t.remove_prefix(kBullet.size());
  }
  // "12. x": at most three digits, so a year or an amount that opens the text stays.
  if (const std::size_t dot = t.find(". "); dot >= 1 && dot <= 3 && dot != std::string_view::npos &&
                                              std::all_of(t.begin(), t.begin() + dot, [](char c) { return c >= '0' && c <= '9'; })) {
    t.remove_prefix(dot + 2);
  }
  for (std::string_view box : {"[ ] ", "[x] ", "[X] "}) {
    if (t.starts_with(box)) t.remove_prefix(box.size());
  }
  std::string item = without_bold(trim(t));
  if (item.empty()) return std::nullopt;
  return item;
}

OwnerSplit split_owner(std::string_view item) {
  const std::string_view trimmed = trim(item);
  static constexpr std::string_view kOwner = "owner:";
  const std::size_t marker = find_ci(trimmed, kOwner);
  if (marker == std::string_view::npos) return {std::string(trimmed), std::nullopt};

  std::string text(outcome_text_rules::trim_task_before_owner(trimmed.substr(0, marker)));
  const std::string_view after = trimmed.substr(marker + kOwner.size());

  std::size_t owner_end = after.size();
  for (std::string_view end : {", due", "; due", " due:", ". reference", ", reference", " reference:", ")", "\n"}) {
    owner_end = std::min(owner_end, find_ci(after, end));
  }
  std::optional<std::string> owner(outcome_text_rules::trim_owner_name(after.substr(0, owner_end)));
  if (owner->empty() || equals_ci_any(*owner, {"tbd", "n/a", "none", "unknown", "unassigned"})) owner.reset();

  // Only "due:" with its colon is kept; ", due Friday" ends the owner and is dropped.
  static constexpr std::string_view kDue = "due:";
  if (const std::size_t due_at = find_ci(after, kDue); due_at != std::string_view::npos) {
    std::string_view due = after.substr(due_at + kDue.size());
    due = trim(due.substr(0, std::min(due.size(), due.find_first_of("\n.@"))));
    if (!due.empty() && !equals_ci_any(due, {"none", "unspecified", "n/a", "tbd"})) {
      std::string date(due);
      drop_trailing(date, ",.");
      text += ", due " + date;
    }
  }
  if (text.empty()) return {std::string(trimmed), std::nullopt};
  return {std::move(text), std::move(owner)};
}

std::optional<double> parse_timestamp(std::string_view stamp) {
  std::array<std::string_view, 3> groups;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    if (count == groups.size()) return std::nullopt;
    const std::size_t colon = stamp.find(':', start);
    groups[count++] = stamp.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (count < 2) return std::nullopt;
  double seconds = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto value = outcome_text_rules::timestamp_component(groups[i]);
    if (!value) return std::nullopt;
    seconds = seconds * 60 + *value;
  }
  return seconds;
}

TimestampSplit split_timestamp(std::string_view item) {
  const std::string_view t = trim(item);
  if (t.empty()) return {std::nullopt, std::string()};

  if (t.front() == '(' || t.front() == '[') {
    const std::size_t close = t.find(t.front() == '(' ? ')' : ']');
    if (close != std::string_view::npos) {
      if (const auto seconds = parse_timestamp(t.substr(1, close - 1))) {
        return {seconds, std::string(trim(skip_stamp_separators(t.substr(close + 1))))};
      }
    }
  } else if (const std::size_t space = t.find(' '); space != std::string_view::npos) {
    std::string_view stamp = t.substr(0, space);
    while (!stamp.empty() && stamp.back() == ':') stamp.remove_suffix(1);
    if (const auto seconds = parse_timestamp(stamp)) {
      return {seconds, std::string(trim(skip_stamp_separators(t.substr(space))))};
    }
  }

  // A stamp at the end, in the last pair of brackets only.
  for (auto [open, close] : {std::pair{'(', ')'}, std::pair{'[', ']'}}) {
    if (t.back() != close) continue;
    const std::size_t at = t.rfind(open);
    if (at == std::string_view::npos) continue;
    if (const auto seconds = parse_timestamp(t.substr(at + 1, t.size() - at - 2))) {
      return {seconds, std::string(trim(t.substr(0, at)))};
    }
  }
  return {std::nullopt, std::string(t)};
}

}  // namespace brisel_core::sessions::outcome
