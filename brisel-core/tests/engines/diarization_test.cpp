// The pure steps of speaker separation and of voice prints: merging alike clusters, giving lines
// their cluster, the stored form of embeddings, comparing a voice with saved voice prints (and the
// diagnostics note each comparison leaves), and embedding long audio in pieces.

#include "engines/diarization.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "diag/diag.h"
#include "engines/voiceprint.h"
#include "support/scratch_dir.h"

namespace {
namespace diarization_test {

namespace fs = std::filesystem;
using namespace brisel_core::engines;
using brisel_core::database::Bytes;
using brisel_core::database::models::Speaker;
using diarization::ClusterEmbeddings;
using diarization::LineCluster;
using diarization::Segment;
using diarization::TranscriptLine;

// The notes of this program's cases; a case that reads them sets the path in a scope of its own.
const fs::path& notes_file() {
  // Both statics are built on the first call and last until the program ends, so every case shares
  // one notes file. The directory must be declared first, because the path is made from it.
  static brisel_core::test_support::ScratchDir dir;
  static const fs::path file = dir.path() / "notes.log";
  return file;
}

// The details of the notes written after it was made, kind "voices" only.
class NewNotes {
 public:
  // Remembers where the file ends now. Make the object before the call under test, or that call's
  // note falls before the mark and is missed.
  NewNotes() : from_(size()) {}
  std::vector<std::string> voices() const {
    std::ifstream in(notes_file());
    // Skips what earlier cases wrote. This relies on the file only growing in between; after a
    // rotation the remembered offset would no longer fit.
    in.seekg(static_cast<std::streamoff>(from_));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      const auto tag = line.find(" [voices] ");
      // The tag with its two spaces is 10 characters long, so the rest of the line is the bare
      // detail, without time and kind.
      if (tag != std::string::npos) out.push_back(line.substr(tag + 10));
    }
    return out;
  }

 private:
  static std::uintmax_t size() {
    // Before the first note the file does not exist. The error code form reports that without
    // throwing, and 0 then means reading from the start.
    std::error_code ec;
    const auto n = fs::file_size(notes_file(), ec);
    return ec ? 0 : n;
  }
  std::uintmax_t from_;
};

std::vector<std::int32_t> clusters_of(const std::vector<Segment>& segments) {
  std::vector<std::int32_t> out;
  for (const auto& s : segments) out.push_back(s.cluster);
  return out;
}

std::vector<std::int32_t> keys_of(const ClusterEmbeddings& embeddings) {
  std::vector<std::int32_t> out;
  for (const auto& [k, v] : embeddings) out.push_back(k);
  return out;
}

// --- Merging ---

TEST(MergeSimilarClusters, JoinsOnlyIntoKeptClustersAtTheThreshold) {
  // All three vectors have length 1, so their dot products are their cosines: a·b = 0.7, a·c =
  // 0.5, and b·c = 0.7 * 0.5 + sqrt(0.51) * y = 0.35 + 0.35 = 0.7. With a threshold of 0.6, a and
  // c are each alike to b but not to each other.
  const float y = 0.35f / std::sqrt(0.51f);  // makes b·c = 0.7 below
  const voiceprint::Embedding a{1, 0, 0}, b{0.7f, std::sqrt(0.51f), 0}, c{0.5f, y, std::sqrt(1 - 0.25f - y * y)};
  const float near_below = 0.5999f;
  struct Case {
    const char* what;
    std::vector<std::int32_t> clusters;  // one segment each, in this order
    ClusterEmbeddings embeddings;
    std::vector<std::int32_t> merged;
    std::vector<std::int32_t> kept;
  };
  // In the exact case {3, 4} has length 5, so its cosine with {1, 0} is 3 / 5 = 0.6. In the case
  // with two equally alike clusters, {1, 1, 0} scores about 0.707 against both and joins 6. In the
  // last case 8 survives although 3 has the lower id, because 8 comes first among the segments.
  const Case cases[] = {
      {"one embedding: nothing changes", {4, 7, 4, 9}, {{7, a}}, {4, 7, 4, 9}, {7}},
      {"A~B and B~C, A not ~ C: C is compared with A only", {1, 2, 3, 2}, {{1, a}, {2, b}, {3, c}}, {1, 1, 3, 1}, {1, 3}},
      {"exactly 0.6 merges", {1, 2}, {{1, {1, 0}}, {2, {3, 4}}}, {1, 1}, {1}},
      {"0.5999 does not", {1, 2}, {{1, {1, 0}}, {2, {near_below, std::sqrt(1 - near_below * near_below)}}}, {1, 2}, {1, 2}},
      {"equally alike to two kept: the later one", {5, 6, 7}, {{5, {1, 0, 0}}, {6, {0, 1, 0}}, {7, {1, 1, 0}}}, {5, 6, 6}, {5, 6}},
      {"no embedding in between: keeps its id, blocks nothing", {1, 2, 3}, {{1, a}, {3, a}}, {1, 2, 1}, {1}},
      {"different lengths never merge", {1, 2}, {{1, {1, 0}}, {2, {1, 0, 0}}}, {1, 2}, {1, 2}},
      {"first appearance decides who survives", {8, 3, 8}, {{3, a}, {8, a}}, {8, 8, 8}, {8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Segment> segments;
    // Each segment gets its own start time, so the check on starts below shows that merging
    // changes labels and neither reorders nor joins segments.
    for (std::size_t i = 0; i < c.clusters.size(); ++i) segments.push_back({float(i), float(i) + 0.5f, c.clusters[i]});
    auto [merged, kept] = diarization::merge_similar_clusters(segments, c.embeddings);
    EXPECT_EQ(clusters_of(merged), c.merged);
    for (std::size_t i = 0; i < merged.size(); ++i) EXPECT_EQ(merged[i].start, segments[i].start);
    EXPECT_EQ(keys_of(kept), c.kept);
    for (const auto& [k, v] : kept) EXPECT_EQ(v, c.embeddings.at(k));  // as given, never averaged
  }
}

// --- Lines and segments ---

TEST(AssignSpeakersToTranscripts, MostOverlapElseNearestStart) {
  // Clusters 0 and 5 cover the same span to force ties, and the empty stretch from 2 to 5 makes
  // the gap. Cluster 7 starts before zero and wins no line.
  const std::vector<Segment> segments{{-1.0f, 0.0f, 7}, {0.0f, 2.0f, 0}, {0.0f, 2.0f, 5}, {5.0f, 8.0f, 1}};
  const std::vector<TranscriptLine> lines{
      {"largest overlap", 1.5, 6.0},           // 0.5 with cluster 0 and 5, 1.0 with cluster 1
      {"tie: the earlier segment", 0.5, 1.0},  // clusters 0 and 5 alike
      {"in a gap: nearest start", 3.0, 4.0},   // start 3 is 2 from 5 though 1 from the end at 2
      {"zero length falls back", 1.0, 1.0},    // nearest start 0, first of the two
      {"no end", 1.0, std::nullopt},
      {"no start", std::nullopt, 2.0},
  };
  // Lines lacking a start or an end are left out of the result rather than given a default
  // cluster. For the zero-length line at 1.0 the starts lie 2, 1, 1 and 4 away, so the first of
  // the two nearest, cluster 0, is taken.
  const std::vector<LineCluster> expected{
      {"largest overlap", 1}, {"tie: the earlier segment", 0}, {"in a gap: nearest start", 1}, {"zero length falls back", 0}};
  EXPECT_EQ(diarization::assign_speakers_to_transcripts(lines, segments), expected);

  EXPECT_TRUE(diarization::assign_speakers_to_transcripts(lines, {}).empty());
  // The user's own segment comes first in the two-channel path and wins an exact tie.
  const std::vector<Segment> own_first{{0.0f, 4.0f, diarization::kOwnVoice}, {0.0f, 4.0f, 3}};
  // The line overlaps both segments by 2 seconds, so the order of the segments alone decides.
  const std::vector<TranscriptLine> one{{"l", 1.0, 3.0}};
  EXPECT_EQ(diarization::assign_speakers_to_transcripts(one, own_first), (std::vector<LineCluster>{{"l", -1}}));
}

// --- Stored form and similarity ---

TEST(VoicePrints, StoredFormAndCosine) {
  // Each float is stored as four bytes, lowest byte first: 1.0 is 0x3f800000 and becomes 00 00 80
  // 3f.
  EXPECT_EQ(voiceprint::embedding_to_blob({1.0f, -2.0f}), (Bytes{0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0}));
  EXPECT_TRUE(voiceprint::embedding_to_blob({}).empty());
  // An empty blob is valid and gives an empty embedding. A length that is not a multiple of four,
  // like the 6 bytes below, gives no value at all, so callers can tell the two apart.
  EXPECT_EQ(voiceprint::voiceprint_from_blob({}), voiceprint::Embedding{});
  // Values at the edges of the float range must come back unchanged, with no rounding or flushing
  // of tiny numbers to zero.
  const voiceprint::Embedding odd{0.1f, -0.0f, std::numeric_limits<float>::denorm_min(), 3e38f};
  EXPECT_EQ(voiceprint::voiceprint_from_blob(voiceprint::embedding_to_blob(odd)), odd);
  EXPECT_EQ(voiceprint::voiceprint_from_blob(Bytes(6, 0)), std::nullopt);

  EXPECT_FLOAT_EQ(voiceprint::cosine_similarity(std::vector<float>{1, 0}, std::vector<float>{3, 4}), 0.6f);
  EXPECT_FLOAT_EQ(voiceprint::cosine_similarity(std::vector<float>{1, 0}, std::vector<float>{-2, 0}), -1.0f);
  // Where a cosine has no meaning (unequal lengths, empty vectors, or a zero vector that would
  // mean dividing by zero) the answer is 0, not NaN, so it can still be compared with a threshold.
  EXPECT_EQ(voiceprint::cosine_similarity(std::vector<float>{1, 0}, std::vector<float>{1, 0, 0}), 0.0f);
  EXPECT_EQ(voiceprint::cosine_similarity(std::vector<float>{}, std::vector<float>{}), 0.0f);
  EXPECT_EQ(voiceprint::cosine_similarity(std::vector<float>{0, 0}, std::vector<float>{1, 0}), 0.0f);
}

Speaker with_print(std::string id, std::optional<Bytes> print) {
  Speaker s;
  s.id = std::move(id);
  s.display_name = "Name of " + s.id;
  s.voiceprint = std::move(print);
  return s;
}

TEST(FindBestVoiceMatch, ThresholdTiesAndWhatIsSkipped) {
  // The path can be set once per scope, so this scope must exist before set_path, and it holds
  // until the test ends.
  const brisel_core::diag::PathScope notes_scope;
  ASSERT_TRUE(brisel_core::diag::set_path(notes_file()));
  const auto blob = [](voiceprint::Embedding e) { return voiceprint::embedding_to_blob(e); };
  const voiceprint::Embedding voice{1, 0, 0, 0, 0};
  // cos = 3 / 4 exactly: (3, 2, 1, 1, 1) has length 4.
  const Bytes exactly = blob({3, 2, 1, 1, 1});
  const float below = 0.7499f;
  // The second component brings the length to 1, so the cosine with the voice is the first
  // component, 0.7499.
  const Bytes just_below = blob({below, std::sqrt(1 - below * below), 0, 0, 0});

  struct Case {
    const char* what;
    std::vector<Speaker> candidates;
    const char* winner;  // null: no match
    std::string note;
  };
  // The note rounds the score to two decimals but the decision does not, so 0.7499 reads as 0.75
  // and is still no match. The number compared counts prints that are present, even one of 6 bytes
  // that cannot be decoded, whereas the note for nothing comparable counts every candidate, with
  // or without a print.
  const Case cases[] = {
      {"exactly 0.75 matches", {with_print("a", exactly)}, "a",
       "a voice was compared with 1 saved voice prints: best score 0.75, a match needs 0.75: matched"},
      {"0.7499 does not", {with_print("a", just_below)}, nullptr,
       "a voice was compared with 1 saved voice prints: best score 0.75, a match needs 0.75: no match"},
      {"a tie keeps the earlier", {with_print("first", exactly), with_print("second", exactly)}, "first",
       "a voice was compared with 2 saved voice prints: best score 0.75, a match needs 0.75: matched"},
      {"6 bytes and none are skipped, but 6 bytes counts as a voice",
       {with_print("none", std::nullopt), with_print("six", Bytes{0, 0, 0x80, 0x3f, 0, 0}), with_print("b", exactly)}, "b",
       "a voice was compared with 2 saved voice prints: best score 0.75, a match needs 0.75: matched"},
      {"another dimension scores 0 and still competes", {with_print("short", blob({1, 0}))}, nullptr,
       "a voice was compared with 1 saved voice prints: best score 0.00, a match needs 0.75: no match"},
      {"nothing decodable", {with_print("none", std::nullopt), with_print("six", Bytes(6, 0))}, nullptr,
       "a voice had no saved voice prints to compare with (2 saved voices in all)"},
      {"no candidates", {}, nullptr, "a voice had no saved voice prints to compare with (0 saved voices in all)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NewNotes notes;
    const auto match = diarization::find_best_voice_match(voice, c.candidates);
    if (c.winner) {
      ASSERT_TRUE(match);
      EXPECT_EQ(match->speaker->id, c.winner);
      // Compares addresses, not contents: the match points into the list it was given, so that
      // list must outlive the match.
      EXPECT_EQ(match->speaker, &*std::find_if(c.candidates.begin(), c.candidates.end(), [&](auto& s) { return s.id == c.winner; }));
    } else {
      EXPECT_FALSE(match);
    }
    // Exactly one note is expected per comparison, also when there was nothing to compare with.
    EXPECT_EQ(notes.voices(), std::vector<std::string>{c.note});
  }
}

// --- Long audio in pieces ---

// Answers each call with an embedding [number of samples, call number], or none for the calls
// listed; records the lengths it was given.
class ScriptedExtractor : public voiceprint::extractor::Extractor {
 public:
  explicit ScriptedExtractor(std::vector<int> silent_calls = {}) : silent_(std::move(silent_calls)) {}
  std::optional<voiceprint::Embedding> compute_embedding(std::uint32_t rate, std::span<const float> samples) override {
    EXPECT_EQ(rate, 16000u);
    // Taken before the length is added, so calls count from 0. Silent calls are recorded too,
    // which keeps the numbering in step with the pieces.
    const int call = static_cast<int>(lengths.size());
    lengths.push_back(samples.size());
    if (std::find(silent_.begin(), silent_.end(), call) != silent_.end()) return std::nullopt;
    return voiceprint::Embedding{static_cast<float>(samples.size()), static_cast<float>(call)};
  }
  std::vector<std::size_t> lengths;

 private:
  std::vector<int> silent_;
};

TEST(ComputeEmbeddingChunked, ThirtySecondPiecesAveraged) {
  using voiceprint::extractor::compute_embedding_chunked;
  // At 16000 samples a second these are 40 and 30 seconds of audio.
  const std::vector<float> forty(640'000, 0.1f), thirty(480'000, 0.1f);
  {
    ScriptedExtractor x;
    // The mean is plain, not weighted by length: (480000 + 160000) / 2 = 320000 and (0 + 1) / 2 =
    // 0.5. Weighting by samples would give 400000 and 0.25.
    EXPECT_EQ(compute_embedding_chunked(x, 16000, forty), (voiceprint::Embedding{320'000.0f, 0.5f}));
    EXPECT_EQ(x.lengths, (std::vector<std::size_t>{480'000, 160'000}));
  }
  {
    ScriptedExtractor x;
    // Audio of exactly one piece makes a single call, with no empty piece after it.
    EXPECT_EQ(compute_embedding_chunked(x, 16000, thirty), (voiceprint::Embedding{480'000.0f, 0.0f}));
    EXPECT_EQ(x.lengths, std::vector<std::size_t>{480'000});
  }
  {
    ScriptedExtractor x({0});  // the first piece gives nothing: the mean is of the rest alone
    EXPECT_EQ(compute_embedding_chunked(x, 16000, forty), (voiceprint::Embedding{160'000.0f, 1.0f}));
  }
  {
    ScriptedExtractor x({0, 1});
    // When no piece gives an embedding the result is no value, rather than a vector of zeros or a
    // division by zero.
    EXPECT_EQ(compute_embedding_chunked(x, 16000, forty), std::nullopt);
  }
}

// Pieces whose embeddings differ in length: the mean has the first one's length, and each adds
// to the positions it has.
class UnevenExtractor : public voiceprint::extractor::Extractor {
 public:
  std::optional<voiceprint::Embedding> compute_embedding(std::uint32_t, std::span<const float>) override {
    static const std::vector<voiceprint::Embedding> answers{{1, 1, 1}, {3, 3}, {5, 5, 5, 5}};
    // The checked access throws on a fourth call, so an extra piece cannot pass unnoticed.
    return answers.at(calls++);
  }
  std::size_t calls = 0;
};

TEST(ComputeEmbeddingChunked, MeanOfUnevenLengthsHasTheFirstLength) {
  UnevenExtractor x;
  // 70 seconds, cut into pieces of 30, 30 and 10 seconds, one for each prepared answer.
  const std::vector<float> seventy(1'120'000, 0.1f);
  // The first two positions are (1 + 3 + 5) / 3 = 3. The third is (1 + 5) / 3 = 2: the divisor
  // stays the number of pieces, although the second piece has no value there. The fourth value of
  // the last piece is dropped.
  EXPECT_EQ(voiceprint::extractor::compute_embedding_chunked(x, 16000, seventy), (voiceprint::Embedding{3, 3, 2}));
  EXPECT_EQ(x.calls, 3u);
}

}  // namespace diarization_test
}  // namespace
