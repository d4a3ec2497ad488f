// The processing record called as the pages call it, with odd rows written straight into the
// settings tables (the save commands fold or refuse such names); and the disk-encryption probe on
// fixture trees of /proc and /sys.
#include "privacy/record.h"

#include <fstream>

#include "privacy_fixture.h"
#include "secrets/secret_store.h"
#include "settings/kv.h"
#include "sharing/outcome.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A new fixture is built for each test, but the loops inside a test share one database, so each
// round must clear the table it writes. Answers are read through call(), which turns a failed
// command into ["err", text] for the test to compare.
class ProcessingRecord : public app_lib::test_support::PrivacyCommands {
 protected:
  json record() { return call("api_get_processing_record"); }
  // An endpoint or custom value left out is not the same case as an empty string: with
  // custom-openai, no stored JSON gives a record, while "" makes the command fail. A fatal check
  // in here ends only this helper, and the calling test goes on.
  void set_outcome(std::string_view provider, std::string_view model, std::optional<std::string_view> endpoint = std::nullopt,
                   std::optional<std::string_view> custom = std::nullopt) {
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    // Clearing first lets a loop call this again with the same id '1' and leaves one row for the
    // record to read.
    ASSERT_TRUE((*conn)->execute("DELETE FROM settings"));
    auto done = (*conn)->execute(
        "INSERT INTO settings (id, provider, model, whisperModel, ollamaEndpoint, customOpenAIConfig) VALUES ('1', ?, ?, 'large-v3', ?, ?)",
        {provider, model, endpoint, custom});
    ASSERT_TRUE(done) << done.error().display();
  }
};

TEST_F(ProcessingRecord, AFreshDatabaseGivesTheDefaults) {
  // Whether the disk is encrypted depends on the machine running the test, so the expected value
  // comes from the same probe on the same folder. An answer it cannot give becomes null, not
  // false.
  const auto disk = app_lib::privacy::record::DiskEncryptionProbe().probe(h.data_dir());
  const json expected = {
      {"device", brisel_core::sharing::outcome::device_model()},
      {"deviceKind", "computer"},
      {"transcription", {{"engine", "Parakeet"}, {"provider", "parakeet"}, {"model", "parakeet-tdt-0.6b-v3-int8"}, {"onDevice", true}}},
      {"outcome", {{"provider", ""}, {"model", ""}, {"onDevice", true}, {"sendsTranscriptOffDevice", false}}},
      {"retention", {{"audio", "keep"}, {"text", "keep"}, {"deleteAudioAfterOutcome", false}}},
      {"destinations", json::array()},
      {"encryptedAtRest", disk.active ? json(*disk.active) : json(nullptr)},
      {"encryptedAtRestBy", nullptr},
      {"passcodeSet", nullptr},
      {"appLevelEncryption", false},
      {"consentRegionsUsed", json::array()},
      {"processOn", "device"},
  };
  // The whole object is compared, so a key added to or dropped from the record fails here too.
  EXPECT_EQ(record(), expected);
}

TEST_F(ProcessingRecord, TheTranscriptionEngineIsOnDeviceOnlyByItsExactName) {
  struct Case {
    std::string_view provider, model;
    json expected;
  };
  // The stored name is compared as it stands: "Parakeet" with a capital and " parakeet" with a
  // space miss the on-device match, and are shown unchanged as the engine. A provider of nothing
  // but white space counts as none chosen, so the default engine is given and the stored model "x"
  // is ignored.
  const Case cases[] = {
      {"Parakeet", "p", {{"engine", "Parakeet"}, {"provider", "Parakeet"}, {"model", "p"}, {"onDevice", false}}},
      {" parakeet", "p", {{"engine", " parakeet"}, {"provider", " parakeet"}, {"model", "p"}, {"onDevice", false}}},
      {"localWhisper", "", {{"engine", "Whisper"}, {"provider", "localWhisper"}, {"model", ""}, {"onDevice", true}}},
      {"tolmar", "t", {{"engine", "tolmar (Danish)"}, {"provider", "tolmar"}, {"model", "t"}, {"onDevice", true}}},
      {"elevenLabs", "s", {{"engine", "ElevenLabs"}, {"provider", "elevenLabs"}, {"model", "s"}, {"onDevice", false}}},
      {" \t", "x", {{"engine", "Parakeet"}, {"provider", "parakeet"}, {"model", "parakeet-tdt-0.6b-v3-int8"}, {"onDevice", true}}},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM transcript_settings");
    auto conn = pool().acquire();
    ASSERT_TRUE((*conn)->execute("INSERT INTO transcript_settings (id, provider, model) VALUES ('1', ?, ?)", {c.provider, c.model}));
    EXPECT_EQ(record()["transcription"], c.expected) << "'" << c.provider << "'";
  }
}

TEST_F(ProcessingRecord, TheOutcomeModelIsClassifiedByItsTrimmedLowerCaseProvider) {
  struct Case {
    std::string_view provider, model;
    // The first goes into the ollamaEndpoint column and the second into customOpenAIConfig; each
    // matters only for its own provider, as the claude row with a localhost endpoint shows.
    std::optional<std::string_view> endpoint, custom;
    std::string_view shown_provider, shown_model;
    bool on_device;
  };
  const Case cases[] = {
      {"", "m", {}, {}, "", "m", false},
      {" OLLAMA ", "llama3", {}, {}, "OLLAMA", "llama3", true},
      {"ollama", "l", "  ", {}, "ollama", "l", true},
      {"ollama", "l", "http://localhost:11434", {}, "ollama", "l", true},
      {"ollama", "l", "localhost:11434", {}, "ollama", "l", true},
      {"ollama", "l", "http://127.0.0.5:11434", {}, "ollama", "l", true},
      {"ollama", "l", "http://[::1]:11434", {}, "ollama", "l", true},
      {"ollama", "l", "http://gpu.localhost:11434", {}, "ollama", "l", true},
      {"ollama", "l", "http://192.168.1.5:11434", {}, "ollama", "l", false},
      {"ollama", "l", "http://0.0.0.0:11434", {}, "ollama", "l", false},
      {"ollama", "l", "::1", {}, "ollama", "l", false},
      {"Builtin-AI", "tiny", {}, {}, "Builtin-AI", "tiny", true},
      {"local-llama", "q", {}, {}, "local-llama", "q", true},
      {"claude", "c", "http://localhost:1", {}, "claude", "c", false},
      {"custom-openai", "stored", {}, {}, "custom-openai", "stored", false},
      {"custom-openai", "stored", {}, R"({"endpoint":"http://localhost:8080/v1","model":""})", "custom-openai", "stored", true},
      {"custom-openai", "stored", {}, R"({"endpoint":"https://api.example.com/v1","model":"big"})", "custom-openai", "big", false},
      {"custom-openai", "stored", {}, R"({"endpoint":"","model":"big"})", "custom-openai", "big", false},
  };
  for (const auto& c : cases) {
    set_outcome(c.provider, c.model, c.endpoint, c.custom);
    const json expected = {{"provider", c.shown_provider}, {"model", c.shown_model}, {"onDevice", c.on_device}, {"sendsTranscriptOffDevice", !c.on_device}};
    EXPECT_EQ(record()["outcome"], expected) << "'" << c.provider << "' " << c.endpoint.value_or("-") << " " << c.custom.value_or("-");
  }

  // An empty string is broken JSON here, not an unset value. Either one fails the whole record, so
  // the pages never get one with a guessed outcome.
  for (std::string_view broken : {"{not json", ""}) {
    set_outcome("custom-openai", "m", std::nullopt, broken);
    const json reply = record();
    ASSERT_TRUE(reply.is_array()) << reply;
    // Only the beginning is compared, since the JSON parser's own words follow it.
    EXPECT_TRUE(reply[1].get<std::string>().starts_with(
        "Failed to load the custom endpoint: encountered unexpected or invalid data: Invalid JSON in customOpenAIConfig: "))
        << reply;
  }
}

TEST_F(ProcessingRecord, TheCloudInEffectTakesEverythingOffTheDevice) {
  // This provider is on the device by itself, so the false expected at the end can come only from
  // the cloud being in effect.
  set_outcome("builtin-ai", "tiny");
  auto secrets = h.use_memory_secrets();
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "process_on", "cloud"));
  // Chosen, but no connection yet: still the device.
  EXPECT_EQ(record()["processOn"], "device");
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "cloud_url", "https://cloud.example.com"));
  ASSERT_TRUE(brisel_core::settings::kv::set_setting(pool(), "cloud_token_kind", "session"));
  // The token goes into the secret store, while the address and the token's kind are plain
  // settings; the record has to look in both before it says "cloud".
  ASSERT_TRUE(secrets->set("app_settings/cloud_session_token", "tok"));
  const json r = record();
  EXPECT_EQ(r["processOn"], "cloud");
  // Engine, provider and model still name the local choice; only the place of processing changes.
  EXPECT_EQ(r["transcription"], json::parse(R"({"engine":"Parakeet","provider":"parakeet","model":"parakeet-tdt-0.6b-v3-int8","onDevice":false})"));
  EXPECT_EQ(r["outcome"], json::parse(R"({"provider":"builtin-ai","model":"tiny","onDevice":false,"sendsTranscriptOffDevice":true})"));
}

TEST_F(ProcessingRecord, DestinationsAndConsentRegions) {
  // Each row carries one odd thing: capitals in the host, an address that cannot be parsed, a
  // disabled hook, and a blank name with a port and a miscased payload mode.
  exec(R"sql(
    INSERT INTO webhooks (id, url, secret, event_types, enabled, payload_mode, created_at, updated_at, name) VALUES
      ('w1', 'https://Hooks.Example.com/x', '', '[]', 1, 'full_content', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', 'Team'),
      ('w2', 'http://exa mple.com', '', '[]', 1, 'metadata_only', '2026-01-03T00:00:00+00:00', '2026-01-03T00:00:00+00:00', NULL),
      ('w3', 'https://off.example.com', '', '[]', 0, 'full_content', '2026-01-04T00:00:00+00:00', '2026-01-04T00:00:00+00:00', 'Off'),
      ('w4', 'https://blank.example.com:8443/', '', '[]', 1, 'Full_Content', '2026-01-02T00:00:00+00:00', '2026-01-02T00:00:00+00:00', '  ');
    INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('a', 'a', 't', 't'), ('b', 'b', 't', 't'), ('c', 'c', 't', 't'), ('d', 'd', 't', 't');
    INSERT INTO meeting_consent (meeting_id, announced_at, region, language, wording, created_at) VALUES
      ('a', 't', 'US', 'en', '', 't'), ('b', 't', '', 'en', '', 't'), ('c', 't', 'DE', 'de', '', 't'), ('d', 't', 'US', 'en', '', 't');
  )sql");
  const json r = record();
  // Newest first by created_at: 3, 2, then 1 January, without the disabled hook. A null or blank
  // name is replaced by the host, which is lower-cased and loses its port; an address that does
  // not parse is shown whole. Only the exact mode "full_content" counts as sending the transcript,
  // so "Full_Content" does not.
  EXPECT_EQ(r["destinations"], json::parse(R"([
    {"name":"http://exa mple.com","host":"http://exa mple.com","sendsTranscript":false},
    {"name":"blank.example.com","host":"blank.example.com","sendsTranscript":false},
    {"name":"Team","host":"hooks.example.com","sendsTranscript":true}
  ])"));
  // The two US rows give one entry, the empty region gives none, and the rest are sorted.
  EXPECT_EQ(r["consentRegionsUsed"], json::parse(R"(["DE","US"])"));
}

TEST_F(ProcessingRecord, ADatabaseFailureNamesWhatFailed) {
  // With the table gone the consent query fails, and the error replaces the whole record instead
  // of leaving the regions empty, which would read as no consent announced.
  exec("DROP TABLE meeting_consent");
  EXPECT_EQ(record(), (json{"err", "Failed to load consent regions: error returned from database: (code: 1) no such table: meeting_consent"}));
}

TEST(DeviceKind, ByThePrefixOfTheModelAndAComputerOtherwise) {
  using app_lib::privacy::record::device_kind;
  // The prefix is matched in any letter case but without trimming, so "IPOD9,1" is an iPhone and "
  // iPad" a computer. The first entry spells out std::pair because the bare braces after it have
  // no type to deduce from.
  for (auto [model, kind] : {std::pair{"iPhone15,2", "iPhone"}, {"IPOD9,1", "iPhone"}, {"iPad13,4", "iPad"}, {"MacBookPro18,3", "computer"},
                             {"", "computer"}, {" iPad", "computer"}, {"LENOVO 20XW004QGE", "computer"}, {"Linux computer", "computer"}}) {
    EXPECT_EQ(device_kind(model), kind) << model;
  }
}

// The model the record names, from the firmware's vendor and product as the kernel gives them.
// /proc/self/mountinfo and /sys trees as the kernel lays them out, each with the data folder on a
// different kind of mount.
class DiskProbe : public ::testing::Test {
 protected:
  // Must stay the first member, since the paths below are built from it in order of declaration.
  // Links are resolved because a mount table holds real paths.
  fs::path root = fs::weakly_canonical(app_lib::test_support::scratch_folder("disk-probe"));
  fs::path proc = root / "proc";
  fs::path sys = root / "sys";
  fs::path data = root / "home" / "me" / "data";

  void SetUp() override {
    fs::create_directories(proc / "self");
    fs::create_directories(data);
  }
  // Replaces the whole table; the temporary stream closes at the end of the statement, so the text
  // is on disk before the next probe.
  void mounts(std::string_view table) { std::ofstream(proc / "self" / "mountinfo") << table; }
  // A block device under /sys/class/block, and its number under /sys/dev/block.
  void device(std::string_view name, std::string_view number, std::optional<std::string_view> dm_uuid, std::vector<std::string> slaves = {},
              bool has_slaves_dir = true, std::string_view dm_name = "") {
    const fs::path dir = sys / "class" / "block" / name;
    fs::create_directories(dir);
    // Only device-mapper devices have this folder; without a uuid the device stands for a plain
    // disk or partition.
    if (dm_uuid) {
      fs::create_directories(dir / "dm");
      std::ofstream(dir / "dm" / "uuid") << *dm_uuid << "\n";
      std::ofstream(dir / "dm" / "name") << dm_name << "\n";
    }
    if (has_slaves_dir) fs::create_directories(dir / "slaves");
    // Empty files stand in for the kernel's links, so just their names tell which devices lie
    // beneath. They need the slaves folder made above.
    for (const auto& s : slaves) std::ofstream(dir / "slaves" / s);
    fs::create_directories(sys / "dev" / "block");
    // The target is relative to the link's own folder: from sys/dev/block, two steps up reach sys,
    // then class/block/dm-1. A number can be used once per test, as making an existing link
    // throws.
    fs::create_directory_symlink(fs::path("..") / ".." / "class" / "block" / name, sys / "dev" / "block" / number);
  }
  // Three answers: true, false, or nothing when the probe cannot tell. A new probe each time reads
  // the tree as it is now.
  std::optional<bool> probe() {
    auto result = app_lib::privacy::record::DiskEncryptionProbe(proc, sys).probe(data);
    EXPECT_FALSE(result.mechanism);
    return result.active;
  }
  // For example, "8:1", "/", "ext4" and "/dev/sda1" give "30 1 8:1 / / rw,relatime shared:1 - ext4
  // /dev/sda1 rw".
  std::string line(std::string_view number, const fs::path& point, std::string_view type, std::string_view source) {
    return "30 1 " + std::string(number) + " / " + point.string() + " rw,relatime shared:1 - " + std::string(type) + " " + std::string(source) +
           " rw\n";
  }
};

TEST_F(DiskProbe, LuksUnderLvmIsEncrypted) {
  device("sda", "8:0", std::nullopt, {});
  device("sda3", "8:3", std::nullopt, {}, false);
  device("dm-0", "253:0", "CRYPT-LUKS2-0123-luks", {"sda3"});
  device("dm-1", "253:1", "LVM-abc", {"dm-0"});
  // The data folder lies under both mounts and the deeper one, home, decides. Its number 253:1
  // leads to dm-1, an LVM volume, whose slave dm-0 has a uuid starting with CRYPT, so the answer
  // is true.
  mounts(line("8:2", "/", "ext4", "/dev/sda2") + line("253:1", root / "home", "ext4", "/dev/mapper/vg-home"));
  EXPECT_EQ(probe(), true);
  // btrfs gives the mount an anonymous number: the device is found by its mapper name.
  device("dm-3", "253:3", "CRYPT-LUKS2-4567-luks-root", {"sda3"}, true, "luks-root");
  // Nothing under dev/block is called 0:40, so the last part of the source, luks-root, is matched
  // with the dm name of dm-3.
  mounts(line("0:40", "/", "btrfs", "/dev/mapper/luks-root"));
  EXPECT_EQ(probe(), true);
}

TEST_F(DiskProbe, EcryptfsIsEncryptedAPlainPartitionIsNot) {
  device("nvme0n1p2", "259:2", std::nullopt, {}, false);
  // The file system's type settles it: the partition beneath is plain, yet the ecryptfs mount over
  // the home folder makes the answer true.
  mounts(line("259:2", "/", "ext4", "/dev/nvme0n1p2") + line("0:50", root / "home" / "me", "ecryptfs", root.string() + "/home/.me"));
  EXPECT_EQ(probe(), true);
  mounts(line("259:2", "/", "ext4", "/dev/nvme0n1p2") + line("259:2", root / "home" / "me" / "dat", "ext4", "/dev/nvme0n1p2"));
  EXPECT_EQ(probe(), false);
  // LVM on a plain partition is plain too.
  device("dm-2", "253:2", "LVM-plain", {"nvme0n1p2"});
  // The volume's uuid says LVM and its one slave has no uuid at all, so the walk down ends without
  // finding encryption.
  mounts(line("253:2", "/", "ext4", "/dev/mapper/vg-root"));
  EXPECT_EQ(probe(), false);
}

TEST_F(DiskProbe, WhatItCannotTellIsAbsent) {
  device("sda1", "8:1", std::nullopt, {}, false);
  const std::string base = line("8:1", "/", "ext4", "/dev/sda1");
  // Each of these covers the data folder above the plain partition and has no local block device
  // behind it. Answering from the partition would give false, so the mount on top must win, even
  // the overlay on the same "/" by coming later.
  for (const std::string& top : {line("0:31", "/", "overlay", "overlay"), line("0:32", root / "home", "tmpfs", "tmpfs"),
                                 line("0:33", root / "home" / "me", "nfs4", "server:/export/me")}) {
    mounts(base + top);
    EXPECT_EQ(probe(), std::nullopt) << top;
  }
  mounts(base);
  EXPECT_EQ(probe(), false);
  mounts(line("0:41", "/", "btrfs", "/dev/sda1"));  // by its partition's name
  EXPECT_EQ(probe(), false);
  // The removals come last because nothing rebuilds the tree. Missing evidence must give no
  // answer, as false would claim the disk is known to be unencrypted.
  fs::remove_all(sys);  // sysfs unreadable
  EXPECT_EQ(probe(), std::nullopt);
  fs::remove(proc / "self" / "mountinfo");
  EXPECT_EQ(probe(), std::nullopt);
}

}  // namespace
