/*
 * Finds known names and terms that resemble a doubtful word and ranks them. for_line reads the
 * stored word, gather_candidates collects texts from the database with a kind and a weight, and
 * suggest scores them through similarity, which compares both folded spelling and a rough sound
 * key. Kind and weight affect the order of accepted matches, not whether a match is accepted. The
 * matching functions work on plain text without the database; a failed read ends the whole request
 * with its error.
 */
#include "dictionary/suggest.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "database/repositories/dictionary.h"
#include "dictionary/correction.h"
#include "dictionary/stop_words.h"
#include "settings/people.h"
#include "text/unicode.h"

namespace brisel_core::dictionary::suggest {
namespace {

using database::DbResult;
using database::Row;
using U32 = std::u32string;

// Distances are measured on these characters, so exchanging one accented letter for another costs
// 1 however many bytes they take.
U32 scalars(std::string_view s) {
  U32 out;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t len = 1;
    out.push_back(text::decode_at(s, pos, &len));
    pos += len;
  }
  return out;
}

// d[i][j] holds the cost of turning the first i characters of `a` into the first j of `b`. The
// whole table is kept because a swap looks two rows back.
std::size_t osa_distance(const U32& a, const U32& b) {
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two crossed neighbours count as one edit: "jhon" to "john" costs 1 here, where two
      // substitutions would cost 2. The tests on i and j come first so that the indexes cannot
      // wrap below zero.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[n][m];
}

// The folded form of one lower-case character: its replacement, itself, or nothing.
void fold_char(char32_t c, std::string& out) {
  // Expects lower case: an upper-case accented letter would reach the default branch and keep its
  // accent. Letters without a case here, such as those of other scripts, also pass through there
  // unchanged.
  switch (c) {
    case U'ß': out += "ss"; return;
    case U'æ': out += "ae"; return;
    case U'à': case U'á': case U'â': case U'ã': case U'ä': case U'å': out += 'a'; return;
    case U'ç': case U'ć': case U'č': out += 'c'; return;
    case U'è': case U'é': case U'ê': case U'ë': case U'ę': out += 'e'; return;
    case U'ì': case U'í': case U'î': case U'ï': out += 'i'; return;
    case U'ł': out += 'l'; return;
    case U'ñ': case U'ń': out += 'n'; return;
    case U'ò': case U'ó': case U'ô': case U'õ': case U'ö': case U'ø': case U'ő': out += 'o'; return;
    case U'ř': out += 'r'; return;
    case U'ś': case U'š': out += 's'; return;
    case U'ù': case U'ú': case U'û': case U'ü': case U'ű': out += 'u'; return;
    case U'ý': case U'ÿ': out += 'y'; return;
    case U'ź': case U'ż': case U'ž': out += 'z'; return;
    default:
      if (text::is_alphabetic(c) || text::is_numeric(c)) text::append_utf8(out, c);
  }
}

// Goes left to right and does not search the text it has put in. `from` must not be empty, or the
// position would never advance.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t pos = 0;;) {
    const std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) {
      out.append(s, pos);
      return out;
    }
    out.append(s, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
}

// Added to a score of at most 1, so origin can outweigh a small difference in likeness: a
// vocabulary term scoring 0.80 ranks above a transcript word scoring 0.95.
float kind_bonus(CandidateKind kind) {
  switch (kind) {
    case CandidateKind::Vocabulary: return 0.20f;
    case CandidateKind::Person: return 0.12f;
    case CandidateKind::Context: return 0.06f;
    case CandidateKind::Transcript: return 0.0f;
  }
  return 0.0f;
}

// 0, 0.02, 0.04 for weights 1 to 3, and 0.06 from 4 on; nothing for weight 0.
float weight_bonus(std::uint32_t weight) {
  // Weight 0 must leave before the unsigned subtraction, which would wrap. Without the cap below,
  // a term of frequency 100 would gain 1.98 and outrank every closer match of low weight.
  if (weight == 0) return 0.0f;
  return std::min(0.02f * static_cast<float>(weight - 1), 0.06f);
}

template <typename T>
DbResult<std::vector<T>> read_all(database::Pool& pool, std::string_view sql, std::initializer_list<database::Value> values,
                                  DbResult<T> (*map)(const Row&)) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->fetch_all<T>(sql, values, map);
}

DbResult<std::optional<std::string>> optional_text_of(const Row& r) { return r.optional_text("v"); }

}  // namespace

std::string LineSuggestions::to_json() const {
  nlohmann::ordered_json j;
  j["heard"] = heard ? nlohmann::ordered_json(*heard) : nlohmann::ordered_json(nullptr);
  j["options"] = options;
  return j.dump();
}

// Shares the tokenizer of the dictation corrections, so both cut words the same way.
std::vector<std::string> words_of(std::string_view text) { return correction::tokenize(text); }

std::string fold(std::string_view text) {
  std::string out;
  for (char32_t c : scalars(text)) {
    // Lower-casing can turn one character into several, so the result is folded piece by piece. It
    // has to come first, as fold_char knows the accented letters in lower case. Spaces vanish too:
    // "New York" becomes "newyork".
    char32_t lower[3];
    const std::size_t n = text::lower_char(c, lower);
    for (std::size_t i = 0; i < n; ++i) fold_char(lower[i], out);
  }
  return out;
}

std::string phonetic(std::string_view folded) {
  // "ph" must become "f" before the loop further down drops the h, or it would be left as "p".
  // With these steps "zach" and "zack" both end as "sak".
  std::string s = replace_all(replace_all(replace_all(std::string(folded), "ph", "f"), "ck", "k"), "sch", "sk");
  // Going byte by byte is fine for UTF-8, since no byte of a multi-byte character equals an ASCII
  // letter.
  for (char& c : s) {
    switch (c) {
      case 'c': case 'q': c = 'k'; break;
      case 'w': c = 'v'; break;
      case 'y': c = 'i'; break;
      case 'z': c = 's'; break;
      default: break;
    }
  }
  std::string out;
  std::optional<char32_t> last;
  bool first = true;
  for (char32_t c : scalars(s)) {
    const bool keep_h = first;
    first = false;
    // A leading h stays, so "hanna" and "anna" keep different keys. A dropped h leaves `last` as
    // it was, so equal letters on either side of it merge: "ahab" becomes "ab".
    if (c == U'h' && !keep_h) continue;
    if (last && *last == c) continue;
    text::append_utf8(out, c);
    last = c;
  }
  return out;
}

// Compares the texts as given, without folding, so "Ole" and "ole" are 1 apart.
std::size_t edit_distance(std::string_view a, std::string_view b) { return osa_distance(scalars(a), scalars(b)); }

std::pair<bool, float> similarity(std::string_view a, std::string_view b) {
  const std::string fa = fold(a), fb = fold(b);
  // A text of punctuation alone folds to nothing; leaving here also keeps the division below from
  // dividing by zero.
  if (fa.empty() || fb.empty()) return {false, 0.0f};
  const U32 ua = scalars(fa), ub = scalars(fb);
  const std::size_t distance = osa_distance(ua, ub);
  const float letters = 1.0f - static_cast<float>(distance) / static_cast<float>(std::max(ua.size(), ub.size()));
  const U32 pa = scalars(phonetic(fa)), pb = scalars(phonetic(fb));
  float sound = 0.0f;
  if (!pa.empty() || !pb.empty()) {
    // The factor keeps a match by sound below an identical spelling. "christian" and "kristian"
    // are 2 edits apart, so letters gives 1 - 2/9, about 0.78, while their equal sound keys give
    // 0.95, which becomes the score.
    sound = (1.0f - static_cast<float>(osa_distance(pa, pb)) / static_cast<float>(std::max(pa.size(), pb.size()))) * 0.95f;
  }
  const float score = std::max(letters, sound);
  // Short words sound alike too easily: for them one edited letter is the most that is accepted.
  const bool accepted = std::min(ua.size(), ub.size()) > 4 ? score >= 0.6f : distance <= 1 && score >= 0.6f;
  return {accepted, score};
}

void count_capitalised(std::string_view text, std::uint32_t extra, std::map<std::string, std::uint32_t>& counts) {
  for (auto& word : words_of(text)) {
    const U32 chars = scalars(word);
    if (chars.size() < 3 || !text::is_uppercase(chars.front())) continue;
    if (is_stop_word(text::to_lower(word))) continue;
    // Counted under the exact spelling, so "Anna" and "ANNA" are separate entries; suggest merges
    // them later by lower case.
    counts[word] += extra + 1;
  }
}

std::vector<std::string> suggest(std::string_view heard, const std::vector<Candidate>& candidates) {
  const std::string_view trimmed = text::trim_unicode_space(heard);
  if (trimmed.empty()) return {};
  const std::string heard_lower = text::to_lower(trimmed);

  struct Kept {
    float rank;
    std::string output;
  };
  std::unordered_map<std::string, Kept> best;
  std::vector<std::string> order;  // first-seen keys, for a deterministic sort input
  for (const auto& candidate : candidates) {
    const std::string whole(text::trim_unicode_space(candidate.text));
    if (whole.empty()) continue;
    const auto words = words_of(whole);
    std::vector<std::pair<std::string, std::string>> entries;  // (match, output)
    // A term of several words can be matched by any one of them but is offered whole: a word close
    // to "Studio" brings up "Visual Studio". Other kinds are split, and each word stands for
    // itself.
    if (candidate.kind == CandidateKind::Vocabulary) {
      entries.emplace_back(whole, whole);
      if (words.size() >= 2) {
        for (const auto& w : words) entries.emplace_back(w, whole);
      }
    } else {
      for (const auto& w : words) entries.emplace_back(w, w);
    }
    for (const auto& [match, output] : entries) {
      std::string key = text::to_lower(output);
      // Compares the output, not the matched word, so hearing "Anna" can still offer the term
      // "Anna Berg".
      if (key == heard_lower) continue;
      const auto [accepted, score] = similarity(trimmed, match);
      if (!accepted) continue;
      const float rank = (score + kind_bonus(candidate.kind)) + weight_bonus(candidate.weight);
      // One entry per lower-cased output, whatever sources it came from. The starting rank of
      // minus infinity lets the first real rank replace it.
      auto [it, fresh] = best.try_emplace(key, Kept{-std::numeric_limits<float>::infinity(), output});
      if (fresh) order.push_back(key);
      // The spelling travels with the higher rank; on a tie the earlier candidate keeps its place.
      if (rank > it->second.rank) it->second = Kept{rank, output};
    }
  }
  std::vector<Kept> ranked;
  // Read through `order`, because the iteration order of an unordered_map is unspecified.
  for (const auto& key : order) ranked.push_back(best.at(key));
  std::stable_sort(ranked.begin(), ranked.end(), [](const Kept& a, const Kept& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    return a.output < b.output;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < ranked.size() && i < 3; ++i) out.push_back(ranked[i].output);
  return out;
}

DbResult<std::vector<Candidate>> gather_candidates(database::Pool& pool, std::string_view meeting_id) {
  std::vector<Candidate> out;
  auto vocabulary = database::repositories::dictionary::DictionaryRepository::list_all(pool);
  if (!vocabulary) return std::unexpected(vocabulary.error());
  for (const auto& entry : *vocabulary) {
    // Clamped before narrowing, since a negative frequency would otherwise wrap to a huge weight.
    // At 0 the term is still a candidate, just without a weight bonus.
    const auto weight = static_cast<std::uint32_t>(std::clamp<std::int64_t>(entry.frequency, 0, std::numeric_limits<std::uint32_t>::max()));
    out.push_back(Candidate::make(entry.term, CandidateKind::Vocabulary, weight));
  }

  // Voices are read across all meetings, as are tags further down, while consent, lines and edits
  // are limited to this one.
  auto voices = read_all<std::optional<std::string>>(pool, "SELECT display_name AS v FROM speakers WHERE id != ?", {"speaker-me"},
                                                     optional_text_of);
  if (!voices) return std::unexpected(voices.error());
  for (const auto& name : *voices) {
    if (name && !settings::people::is_placeholder_name(*name)) out.push_back(Candidate::make(*name, CandidateKind::Person, 1));
  }

  auto consent = read_all<std::optional<std::string>>(pool, "SELECT participants AS v FROM meeting_consent WHERE meeting_id = ?",
                                                      {meeting_id}, optional_text_of);
  if (!consent) return std::unexpected(consent.error());
  if (!consent->empty() && consent->front()) {
    // A record the pages wrote in another shape teaches nothing, and is no error.
    const auto participants = nlohmann::json::parse(*consent->front(), nullptr, false);
    // With exceptions turned off, text that does not parse gives a discarded value, which is no
    // array and so is skipped here.
    if (participants.is_array()) {
      for (const auto& p : participants) {
        // The order matters: reading a missing key of a const object with [] is not allowed, so
        // contains() has to come first.
        if (p.is_object() && p.contains("name") && p["name"].is_string()) {
          out.push_back(Candidate::make(p["name"].get<std::string>(), CandidateKind::Person, 1));
        }
      }
    }
  }

  auto tags = read_all<std::optional<std::string>>(pool, "SELECT name AS v FROM tags", {}, optional_text_of);
  if (!tags) return std::unexpected(tags.error());
  for (const auto& tag : *tags) {
    if (tag) out.push_back(Candidate::make(*tag, CandidateKind::Context, 1));
  }

  // Counts add up over the titles and become the weight: a word found in three of them, once in
  // each, gets weight 3 and a bonus of 0.04.
  std::map<std::string, std::uint32_t> title_words;
  auto titles = read_all<std::optional<std::string>>(pool, "SELECT title AS v FROM meetings ORDER BY created_at DESC LIMIT 200", {},
                                                     optional_text_of);
  if (!titles) return std::unexpected(titles.error());
  for (const auto& title : *titles) {
    if (title) count_capitalised(*title, 0, title_words);
  }
  for (const auto& [word, count] : title_words) out.push_back(Candidate::make(word, CandidateKind::Context, count));

  // A corrected line is the user's own writing, so its words count double.
  std::map<std::string, std::uint32_t> line_words;
  auto lines = read_all<std::optional<std::string>>(pool, "SELECT transcript AS v FROM transcripts WHERE meeting_id = ?", {meeting_id},
                                                    optional_text_of);
  if (!lines) return std::unexpected(lines.error());
  for (const auto& line : *lines) {
    if (line) count_capitalised(*line, 0, line_words);
  }
  auto edits = read_all<std::optional<std::string>>(
      pool, "SELECT text AS v FROM transcript_edits WHERE meeting_id = ? AND text IS NOT NULL", {meeting_id}, optional_text_of);
  if (!edits) return std::unexpected(edits.error());
  for (const auto& edit : *edits) {
    // Recognised lines and edits share one map, so a word found once in each reaches weight 3.
    if (edit) count_capitalised(*edit, 1, line_words);
  }
  for (const auto& [word, count] : line_words) out.push_back(Candidate::make(word, CandidateKind::Transcript, count));
  return out;
}

DbResult<LineSuggestions> for_line(database::Pool& pool, std::string_view meeting_id, std::string_view line_id) {
  std::optional<std::string> heard;
  {
    // The block ends this connection's scope before gather_candidates acquires its own.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    auto row = (*conn)->fetch_optional<std::optional<std::string>>(
        "SELECT id, confidence, uncertain_word, uncertain_start, uncertain_end FROM transcripts WHERE meeting_id = ? AND id = ?",
        {meeting_id, line_id}, [](const Row& r) { return r.optional_text("uncertain_word"); });
    if (!row) return std::unexpected(row.error());
    // The outer optional tells whether the line exists, the inner one whether its uncertain word
    // is set; both misses leave `heard` empty.
    if (*row) heard = std::move(**row);
  }
  // Leaves before the candidates are read, so a line without a doubtful word costs a single query.
  if (!heard || text::trim_unicode_space(*heard).empty()) return LineSuggestions{};
  auto candidates = gather_candidates(pool, meeting_id);
  if (!candidates) return std::unexpected(candidates.error());
  // `heard` goes back as stored, surrounding space included; suggest trims its own view of it.
  return LineSuggestions{heard, suggest(*heard, *candidates)};
}

}  // namespace brisel_core::dictionary::suggest
