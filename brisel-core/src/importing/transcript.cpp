/*
 * Turns the bytes of a subtitle or plain text transcript into lines with start, end, speaker and
 * text. parse_transcript decodes to UTF-8 and reduces line breaks to \n first, because the later
 * splitting looks only for that character; then the content picks parse_cues or parse_plain. Each
 * parser gathers its texts before it looks for speaker names, since a "Name:" prefix is judged by
 * its share of the whole file. Helpers pass views into text their callers own, while the results
 * own their strings.
 */
#include "importing/transcript.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "text/unicode.h"

namespace brisel_core::importing::transcript {

namespace {

constexpr std::string_view kNoText = "The transcript file has no text in it";

// ---- Patterns ------------------------------------------------------------------------------------
// RE2's \s and \d know only ASCII; transcripts come from anywhere, so the classes are spelled out:
// Unicode white space, and decimal digits of any script (a time in other digits then fails to
// convert and the line stays text).

#define BRISEL_SPACES "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
#define S "[" BRISEL_SPACES "]"
#define D "\\p{Nd}"
// Exactly two digits of seconds are required: "2:03" and "1:02:03" fit, "2:3" does not.
#define CLOCK "(?:" D "{1,2}:)?" D "{1,2}:" D "{2}"
#define CUE_TIME "(?:" D "+:)?" D "{1,2}:" D "{2}(?:[.,]" D "{1,3})?"

// Left open at the end so that cue settings after the second time, such as "align:start", do not
// stop a match.
const RE2& timing_re() {
  static const RE2 re("^" S "*(" CUE_TIME ")" S "*-->" S "*(" CUE_TIME ")");
  return re;
}
// The lazy name and the run of two or more blanks split "Guest One  0:15" into "Guest One" and
// "0:15"; with one blank before the time the line stays ordinary text.
const RE2& header_re() {
  static const RE2 re("^(.{1,40}?)" S "{2,}(" CLOCK ")" S "*$");
  return re;
}
// In "[00:12] - Hello" the groups are "00:12" and "Hello". The rest may be empty, which
// plain_entries takes as a stamp for the text below.
const RE2& leading_stamp_re() {
  static const RE2 re("^[\\[(]?(" CLOCK ")[\\])]?" S "*[-\u2013:]?" S "*(.*)$");
  return re;
}
const RE2& voice_re() {
  static const RE2 re("<v(?:\\.[^" BRISEL_SPACES ">]+)?" S "+([^>]+)>");
  return re;
}
const RE2& tags_re() {
  static const RE2 re("</?[^>]*>");
  return re;
}
const RE2& ass_re() {
  static const RE2 re("\\{\\\\[^}]*\\}");
  return re;
}

#undef CUE_TIME
#undef CLOCK
#undef D
#undef S
#undef BRISEL_SPACES

// ---- Decoding --------------------------------------------------------------------------------

// Whole 2-byte units only; an odd last byte is dropped, an unpaired surrogate becomes U+FFFD.
std::string utf16_lossy(std::string_view s, bool little_endian) {
  const auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
    return little_endian ? (char32_t(b) << 8 | a) : (char32_t(a) << 8 | b);
  };
  std::string out;
  out.reserve(s.size());
  const std::size_t units = s.size() / 2;
  for (std::size_t u = 0; u < units; ++u) {
    const char32_t c = unit(2 * u);
    if (c >= 0xD800 && c <= 0xDBFF && u + 1 < units) {
      const char32_t low = unit(2 * (u + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of u skips
        // the low half, which would otherwise be added again as U+FFFD.
        text::append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        ++u;
        continue;
      }
    }
    text::append_utf8(out, c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c);
  }
  return out;
}

// The byte order mark picks the encoding and is cut off, since left in place it would stand before
// the first line's text and defeat the patterns anchored there. Without a mark the bytes are read
// as UTF-8.
std::string decode_text(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.starts_with("\xEF\xBB\xBF")) return text::utf8_lossy(bytes.substr(3));
  if (bytes.size() >= 2 && bytes.starts_with("\xFF\xFE")) return utf16_lossy(bytes.substr(2), true);
  if (bytes.size() >= 2 && bytes.starts_with("\xFE\xFF")) return utf16_lossy(bytes.substr(2), false);
  return text::utf8_lossy(bytes);
}

std::string normalise_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // Takes \r\n as one break; two would put a blank line after every line, and blank lines
      // separate cues and paragraphs.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// ---- Small text helpers -------------------------------------------------------------------------

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  // Returns at least one part, so "" gives one empty part and callers may use back(). The
  // separator must not be empty, or the search would never move on.
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(separator, from);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(from));
      return parts;
    }
    parts.push_back(text.substr(from, at - from));
    from = at + separator.size();
  }
}

std::string trimmed(std::string_view s) { return std::string(text::trim_unicode_space(s)); }

std::size_t count_words(std::string_view s) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    const bool space = text::is_unicode_space(text::decode_at(s, i, &len));
    if (!space && !in_word) ++words;
    in_word = !space;
    i += len;
  }
  return words;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0;;) {
    const std::size_t at = text.find(from, i);
    if (at == std::string_view::npos) return out.append(text.substr(i));
    out.append(text.substr(i, at - i)).append(to);
    i = at + from.size();
  }
}

// ---- Times -------------------------------------------------------------------------------------

// "h:m:s" or "m:s", each part a decimal number (a comma counts as the decimal point); parts are
// not range-limited, so "75:00" is 4,500 s.
std::optional<double> clock_seconds(std::string_view clock) {
  std::string text(clock);
  std::replace(text.begin(), text.end(), ',', '.');
  const auto parts = split(text, ":");
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  double value = 0.0;
  for (const auto part : parts) {
    double number = 0.0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), number);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    // For "1:02:03.5" the value goes 1, 62, 3723.5.
    value = value * 60.0 + number;
  }
  return value;
}

struct CueTiming {
  double start;
  double end;
};

std::optional<CueTiming> cue_timing(std::string_view line) {
  std::string start, end;
  if (!RE2::PartialMatch(line, timing_re(), &start, &end)) return std::nullopt;
  const auto s = clock_seconds(start), e = clock_seconds(end);
  if (!s || !e) return std::nullopt;
  return CueTiming{*s, *e};
}

// ---- Speaker prefixes ("Name: words") -----------------------------------------------------------

struct Prefix {
  std::string name;
  std::string rest;
};

bool allowed_in_name(char32_t c) {
  return text::is_alphabetic(c) || text::is_numeric(c) || c == U' ' || c == U'.' || c == U'\'' || c == U'-' || c == U'_' || c == U'(' ||
         c == U')';
}

// Splits at the first colon only: "Host: it is 10:30" gives "Host" and "it is 10:30". The name may
// have 1 to 40 characters and up to four words, must start with a capital or a digit 0-9, and a
// character allowed_in_name refuses, such as a comma, rules it out.
std::optional<Prefix> split_speaker_prefix(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Prefix prefix{trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1))};
  // The blank after the colon keeps times such as "10:30" whole.
  if (prefix.rest.empty() || colon + 1 >= line.size()) return std::nullopt;
  std::size_t len = 0;
  if (!text::is_unicode_space(text::decode_at(line, colon + 1, &len))) return std::nullopt;

  const std::string& name = prefix.name;
  const std::size_t chars = text::count_chars(name);
  const std::size_t words = count_words(name);
  if (chars < 1 || chars > 40 || words < 1 || words > 4) return std::nullopt;
  const char32_t first = text::decode_at(name, 0, &len);
  if (!text::is_uppercase(first) && !(first >= U'0' && first <= U'9')) return std::nullopt;
  for (std::size_t i = 0; i < name.size(); i += len) {
    if (!allowed_in_name(text::decode_at(name, i, &len))) return std::nullopt;
  }
  return prefix;
}

// Prefixes count only when at least 60 % of two or more texts carry one; otherwise a colon in a
// sentence would turn its first words into a speaker.
std::vector<std::optional<Prefix>> apply_speaker_prefixes(const std::vector<std::string>& texts) {
  // One slot per text in the same order: callers index it alongside their own lists, so rejected
  // prefixes are reset, not removed.
  std::vector<std::optional<Prefix>> found;
  found.reserve(texts.size());
  std::size_t with_prefix = 0;
  for (const auto& t : texts) {
    found.push_back(split_speaker_prefix(t));
    if (found.back()) ++with_prefix;
  }
  // Whole numbers avoid rounding at the limit: with five texts, three prefixes give 30 against 30
  // and stay, two give 20 and are dropped.
  if (texts.size() < 2 || with_prefix * 10 < texts.size() * 6) {
    for (auto& f : found) f.reset();
  }
  return found;
}

// ---- Subtitle files ----------------------------------------------------------------------------

struct Markup {
  std::string text;
  std::optional<std::string> voice;
};

Markup strip_markup(std::string_view line) {
  Markup out;
  std::string voice;
  if (RE2::PartialMatch(line, voice_re(), &voice)) {
    voice = trimmed(voice);
    if (!voice.empty()) out.voice = std::move(voice);
  }
  std::string text(line);
  RE2::GlobalReplace(&text, tags_re(), "");
  RE2::GlobalReplace(&text, ass_re(), "");
  // Entities are decoded after the tags are removed, so an escaped tag stays as visible text.
  // &amp; comes last: done earlier, "&amp;lt;" would become "&lt;" and then "<".
  text = replace_all(text, "&nbsp;", " ");
  text = replace_all(text, "&lt;", "<");
  text = replace_all(text, "&gt;", ">");
  text = replace_all(text, "&amp;", "&");
  out.text = text::collapse_unicode_space(text);
  return out;
}

ParsedTranscript parse_cues(std::string_view text) {
  std::vector<ParsedLine> cues;
  for (const auto block : split(text, "\n\n")) {
    const auto lines = split(block, "\n");
    std::optional<CueTiming> timing;
    std::size_t i = 0;
    // The step after a match still runs, so i ends on the line below the timing; a cue number or
    // identifier above it is passed over.
    for (; i < lines.size() && !timing; ++i) timing = cue_timing(lines[i]);
    // Without a timing line this is the signature, a note or a style block.
    if (!timing) continue;
    std::optional<std::string> speaker;
    std::string joined;
    for (; i < lines.size(); ++i) {
      auto stripped = strip_markup(lines[i]);
      if (!speaker && stripped.voice) speaker = std::move(stripped.voice);
      if (stripped.text.empty()) continue;
      if (!joined.empty()) joined.push_back(' ');
      joined += stripped.text;
    }
    // A rolling caption repeats its text in cue after cue; the first keeps its own times.
    if (joined.empty() || (!cues.empty() && cues.back().text == joined)) continue;
    cues.push_back(ParsedLine{timing->start, std::max(timing->end, timing->start), std::move(speaker), std::move(joined)});
  }

  std::vector<std::string> texts;
  for (const auto& c : cues) texts.push_back(c.text);
  auto prefixes = apply_speaker_prefixes(texts);
  for (std::size_t i = 0; i < cues.size(); ++i) {
    // A voice tag outranks a prefix, and the text then keeps its prefix as written.
    if (prefixes[i] && !cues[i].speaker) {
      cues[i].speaker = std::move(prefixes[i]->name);
      cues[i].text = std::move(prefixes[i]->rest);
    }
  }
  return ParsedTranscript{std::move(cues), true};
}

// ---- Plain text files ----------------------------------------------------------------------------

struct Entry {
  std::optional<double> time;
  std::string text;
  std::optional<std::string> speaker;
};

struct Header {
  std::optional<std::string> speaker;
  double time = 0.0;
};

std::vector<std::string> plain_lines(std::string_view text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  // One empty part at the end has to go: plain_entries would take it for a blank line and switch
  // to joining paragraphs.
  auto parts = split(text, "\n");
  if (parts.back().empty()) parts.pop_back();  // a final line break ends the last line
  for (const auto part : parts) lines.push_back(trimmed(part));
  return lines;
}

// One blank line anywhere makes the text paragraphs, whose lines are joined up to the next blank
// line or time; without one, each line of text is an entry of its own. A header, from a name and
// time or a bare stamp, waits and goes to the next text flushed.
std::vector<Entry> plain_entries(const std::vector<std::string>& lines) {
  const bool paragraphs = std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.empty(); });
  std::vector<Entry> entries;
  std::vector<std::string_view> pending;
  std::optional<Header> header;
  const auto flush = [&] {
    if (pending.empty()) return;  // the header waits for its text
    std::string joined;
    for (const auto line : pending) {
      if (!joined.empty()) joined.push_back(' ');
      joined += line;
    }
    entries.push_back(Entry{header ? std::optional<double>(header->time) : std::nullopt, std::move(joined), header ? header->speaker : std::nullopt});
    pending.clear();
    header.reset();
  };
  for (const auto& line : lines) {
    std::string name, clock, rest;
    if (line.empty()) {
      flush();
    } else if (RE2::PartialMatch(line, header_re(), &name, &clock) && clock_seconds(clock)) {
      // Text gathered so far belongs to the earlier header and has to be written before that is
      // replaced.
      flush();
      header = Header{trimmed(name), *clock_seconds(clock)};
    } else if (RE2::PartialMatch(line, leading_stamp_re(), &clock, &rest) && clock_seconds(clock)) {
      flush();
      const double time = *clock_seconds(clock);
      rest = trimmed(rest);
      if (rest.empty()) {
        header = Header{std::nullopt, time};
      } else {
        entries.push_back(Entry{time, std::move(rest), std::nullopt});
      }
    } else {
      pending.push_back(line);
      if (!paragraphs) flush();
    }
  }
  flush();
  return entries;
}

ParsedTranscript parse_plain(std::string_view text) {
  auto entries = plain_entries(plain_lines(text));

  std::vector<std::string> texts;
  for (const auto& e : entries) texts.push_back(e.text);
  auto prefixes = apply_speaker_prefixes(texts);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (prefixes[i] && !entries[i].speaker) {
      entries[i].speaker = std::move(prefixes[i]->name);
      entries[i].text = std::move(prefixes[i]->rest);
    }
  }

  const auto with_time = static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.time.has_value(); }));
  ParsedTranscript out;
  // More than half must carry a time: 3 of 4 are enough, 2 of 4 are not, and then even the times
  // that were read are ignored below.
  out.timed = with_time * 2 > entries.size();
  // Untimed entries are laid end to end at a reading pace of 2.5 words a second, at least 1 s.
  double clock = 0.0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& entry = entries[i];
    // In a timed file an entry without a time starts where the one before it ended.
    const double start = out.timed && entry.time ? *entry.time : clock;
    // Ten words last 4 s, a single word the 1 s minimum. A prefix moved to the speaker above is
    // not counted.
    double end = start + std::max(1.0, static_cast<double>(count_words(entry.text)) / 2.5);
    // A later time on the next entry cuts this one: start 12 with ten words would end at 16, but a
    // next time of 14 ends it there. A next time not after start is passed over, which keeps the
    // length above zero.
    if (out.timed && i + 1 < entries.size() && entries[i + 1].time && *entries[i + 1].time > start) end = std::min(end, *entries[i + 1].time);
    clock = end;
    out.lines.push_back(ParsedLine{start, end, std::move(entry.speaker), std::move(entry.text)});
  }
  return out;
}

}  // namespace

// Looks at every line because times come from the file and need not rise; 0 without lines.
double ParsedTranscript::duration_seconds() const {
  double latest = 0.0;
  for (const auto& line : lines) latest = std::max(latest, line.end);
  return latest;
}

std::expected<ParsedTranscript, std::string> parse_transcript(std::string_view bytes) {
  const std::string text = normalise_line_breaks(decode_text(bytes));
  const auto lines = split(text, "\n");
  // One valid timing line anywhere is enough; the file's extension plays no part.
  const bool subtitles = std::any_of(lines.begin(), lines.end(), [](std::string_view line) { return cue_timing(line).has_value(); });
  auto parsed = subtitles ? parse_cues(text) : parse_plain(text);
  // Reached by empty input and also by cues that hold nothing but markup.
  if (parsed.lines.empty()) return std::unexpected(std::string(kNoText));
  return parsed;
}

// Expects the extension without its point: "SRT" passes, ".srt" does not.
bool is_transcript_extension(std::string_view extension) {
  const std::string lower = text::ascii_lower(extension);
  return lower == "srt" || lower == "vtt" || lower == "txt";
}

}  // namespace brisel_core::importing::transcript
