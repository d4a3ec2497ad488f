// Turning a meeting's clusters into speakers on a real database file: names of new speakers,
// what is stored for matched and new ones, the stored form's round trip through the voice print,
// a failure half way, and making a stored sample count.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "database/repositories/speaker.h"
#include "database/repositories/speaker_embeddings.h"
#include "database/row_fixture.h"
#include "engines/diarization.h"
#include "engines/voiceprint.h"

namespace {
namespace voiceprint_storage_test {

using namespace brisel_core;
using namespace brisel_core::database;
using engines::diarization::ClusterEmbeddings;
using engines::diarization::Segment;
using engines::voiceprint::Embedding;
using repositories::speaker::SpeakersRepository;
using row_test::ok;

constexpr const char* kMeeting = "meeting-1";

class LabelClusters : public row_test::RowFixture {
 protected:
  void SetUp() override {
    RowFixture::SetUp();
    add_meeting(kMeeting);
  }

  // A known speaker with a voice print (stored as given) and no samples.
  models::Speaker enrol(std::string id, std::string name, const Embedding& print) {
    ok(SpeakersRepository::create_speaker(pool(), id, name));
    run("UPDATE speakers SET voiceprint = ?, embedding_model = 'nemo_en_titanet_small' WHERE id = ?",
        {engines::voiceprint::embedding_to_blob(print), id});
    return speaker(id);
  }

  models::Speaker speaker(const std::string& id) {
    auto found = ok(SpeakersRepository::get_speakers_by_ids(pool(), {id}));
    if (found.size() != 1) throw std::runtime_error("no speaker " + id);
    return found.front();
  }

  std::vector<std::string> sample_speakers() {
    auto conn = ok(pool().acquire());
    auto ids = ok(conn->fetch_all<std::string>("SELECT speaker_id FROM speaker_embeddings WHERE meeting_id = ? ORDER BY speaker_id", {kMeeting},
                                               [](const Row& r) { return r.text("speaker_id"); }));
    return ids;
  }

  std::int64_t count(std::string_view sql) {
    return ok(read_one<std::int64_t>(sql, {}, +[](const Row& r) { return r.integer("n"); }));
  }

  static std::vector<Segment> one_segment_each(std::vector<std::int32_t> clusters) {
    std::vector<Segment> out;
    for (std::size_t i = 0; i < clusters.size(); ++i) out.push_back({float(i), float(i) + 1, clusters[i]});
    return out;
  }
};

const Embedding kAnna{1, 0, 0};
const Embedding kOther{0, 1, 0};

TEST_F(LabelClusters, NoKnownVoicesGiveNumberedSpeakersInOrderOfFirstAppearance) {
  const auto segments = one_segment_each({7, 3, 7, 9});
  const ClusterEmbeddings embeddings{{3, kOther}, {7, kAnna}};  // 9 has too little speech
  auto labelled = engines::diarization::label_and_persist_clusters(pool(), kMeeting, segments, {}, embeddings, true);
  ASSERT_TRUE(labelled) << labelled.error();
  EXPECT_EQ(labelled->order, (std::vector<std::int32_t>{7, 3, 9}));
  const std::regex id_form("speaker-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::vector<std::string> names;
  for (std::int32_t cluster : labelled->order) {
    const auto& id = labelled->speaker_ids.at(cluster);
    EXPECT_TRUE(std::regex_match(id, id_form)) << id;
    const auto s = speaker(id);
    names.push_back(s.display_name);
    EXPECT_FALSE(s.voiceprint) << "a new speaker gets no voice print until it is named";
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Speaker 1", "Speaker 2", "Speaker 3"}));
  // Samples for the two clusters that have an embedding, stored in the voice-print form.
  auto stored = sample_speakers();
  auto expected = std::vector<std::string>{labelled->speaker_ids.at(7), labelled->speaker_ids.at(3)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speaker_embeddings WHERE embedding_model = 'nemo_en_titanet_small' AND id LIKE 'embedding-%' "
                  "AND length(id) = 46 AND length(embedding) = 12"),
            2);
}

TEST_F(LabelClusters, AMatchedSpeaker2KeepsItsNameAndTheNewOnesStepAroundIt) {
  const auto anna = enrol("speaker-anna", "Speaker 2", kAnna);
  const auto bo = enrol("speaker-bo", "Bo", {0, 0, 1});
  const std::vector<models::Speaker> enrolled{bo, anna};
  // Cluster 1 is Anna's voice (close, not equal); 0 and 4 are strangers; 2 has no embedding.
  const Embedding annas_today{0.9f, 0.1f, 0};
  const ClusterEmbeddings embeddings{{0, kOther}, {1, annas_today}, {4, {0, 1, 0.1f}}};

  for (const bool store_samples : {true, false}) {
    SCOPED_TRACE(store_samples);
    run("DELETE FROM speaker_embeddings");
    run("DELETE FROM speakers WHERE id NOT IN ('speaker-anna', 'speaker-bo', 'speaker-me')");
    auto labelled = engines::diarization::label_and_persist_clusters(pool(), kMeeting, one_segment_each({0, 1, 2, 4, 1}), enrolled,
                                                                     embeddings, store_samples);
    ASSERT_TRUE(labelled) << labelled.error();
    EXPECT_EQ(labelled->speaker_ids.at(1), "speaker-anna");
    EXPECT_EQ(speaker(labelled->speaker_ids.at(0)).display_name, "Speaker 1");
    EXPECT_EQ(speaker(labelled->speaker_ids.at(2)).display_name, "Speaker 3");
    EXPECT_EQ(speaker(labelled->speaker_ids.at(4)).display_name, "Speaker 4");

    // The matched speaker always gets the sample, and its print is recomputed from its samples.
    EXPECT_EQ(engines::voiceprint::voiceprint_from_blob(speaker("speaker-anna").voiceprint.value()), annas_today);
    std::vector<std::string> want{"speaker-anna"};
    if (store_samples) {
      want.push_back(labelled->speaker_ids.at(0));
      want.push_back(labelled->speaker_ids.at(4));  // 2 has no embedding, so no sample
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sample_speakers(), want);
  }
}

// The voices were read when the separation began: one whose print was forgotten since (an erasure,
// the user) is no match any more, and gets neither a sample nor a print back.
TEST_F(LabelClusters, AVoiceForgottenSinceItWasReadIsNoMatch) {
  const auto anna = enrol("speaker-anna", "Anna", kAnna);
  run("UPDATE speakers SET voiceprint = NULL, embedding_model = NULL WHERE id = 'speaker-anna'");
  const std::vector<models::Speaker> read_then{anna};
  auto labelled = engines::diarization::label_and_persist_clusters(pool(), kMeeting, one_segment_each({1}), read_then,
                                                                   ClusterEmbeddings{{1, kAnna}}, true);
  ASSERT_TRUE(labelled) << labelled.error();
  EXPECT_NE(labelled->speaker_ids.at(1), "speaker-anna");
  EXPECT_FALSE(speaker("speaker-anna").voiceprint);
  EXPECT_EQ(sample_speakers(), std::vector<std::string>(1, labelled->speaker_ids.at(1)));
}

TEST_F(LabelClusters, AFailedSpeakerRowStopsAndKeepsWhatWasMade) {
  exec("CREATE TRIGGER refuse_second BEFORE INSERT ON speakers WHEN NEW.display_name = 'Speaker 2' "
       "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  auto labelled = engines::diarization::label_and_persist_clusters(pool(), kMeeting, one_segment_each({1, 2, 3}), {}, {}, true);
  ASSERT_FALSE(labelled);
  EXPECT_TRUE(labelled.error().starts_with("Failed to create speaker row: ")) << labelled.error();
  EXPECT_NE(labelled.error().find("refused by the test"), std::string::npos) << labelled.error();
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speakers WHERE display_name = 'Speaker 1'"), 1);
}

TEST_F(LabelClusters, ActivatingAStoredSample) {
  ok(SpeakersRepository::create_speaker(pool(), "speaker-x", "Speaker 5"));
  // No sample for the pair: false, and the speaker stays without a voice print.
  auto none = engines::voiceprint::activate_stored_sample(pool(), "speaker-x", kMeeting);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(speaker("speaker-x").voiceprint);

  engines::diarization::persist_cluster_embedding_sample(pool(), "speaker-x", kMeeting, kOther, false);
  EXPECT_FALSE(speaker("speaker-x").voiceprint) << "stored without recomputing";
  auto activated = engines::voiceprint::activate_stored_sample(pool(), "speaker-x", kMeeting);
  ASSERT_TRUE(activated) << activated.error();
  EXPECT_TRUE(*activated);
  EXPECT_EQ(engines::voiceprint::voiceprint_from_blob(speaker("speaker-x").voiceprint.value()), kOther);

  exec("DROP TABLE speaker_embeddings");
  auto broken = engines::voiceprint::activate_stored_sample(pool(), "speaker-x", kMeeting);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Failed to check existing embedding sample: ")) << broken.error();
}

}  // namespace voiceprint_storage_test
}  // namespace
