// The updater plugin against a fake update feed on 127.0.0.1, with a key pair the test makes and
// a temporary program folder in place of the installed program's.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "shell/plugins.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"
#include "support/fake_window_host.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "updater/plugin.h"
#include "updater/updater.h"
#include "sync/process_state.h"

namespace app_lib::updater {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Entries = std::map<std::string, std::string>;

// A gzip-compressed tar archive of `entries` (name -> content), in memory.
std::string make_tar_gz(const Entries& entries) {
  // This buffer bounds the compressed size, not the content. Eight mebibytes of zeros, as the
  // bounds test packs, still fit easily because gzip shrinks them to a small fraction; content
  // that compresses badly would need a larger buffer.
  std::vector<char> buffer(4 * 1024 * 1024);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  // The map iterates in byte order of the names, so the archive's order is fixed: "VERSION" comes
  // before "brisel", and "../escaped" before both.
  for (const auto& [name, content] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // A tar header carries the entry's size, so it has to be set before the header is written, and
    // the data that follows must have that length.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing flushes the compressor and the end of the archive into the buffer and brings `used` up
  // to date. The string must therefore be built after this line.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

using brisel_core::test_support::read_file;

// Every file under `folder` with its content.
Entries snapshot(const fs::path& folder) {
  // Keys are paths relative to `folder`, the same form as the names given to make_tar_gz, so a
  // snapshot can be compared directly with the entries an archive was made from. Empty directories
  // do not show.
  Entries out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = read_file(e.path());
  }
  return out;
}

// The test thread sets what is served while the server's handlers read it, so the feed and the
// payload settings are guarded by one mutex. A test can change them between two requests without
// restarting the server, and the URLs stay the same.
class FakeFeed {
 public:
  std::string feed_url() const { return server_.url("/updates/latest.json"); }
  std::string payload_url() const { return server_.url("/payload"); }
  void set_feed(json feed) {
    std::lock_guard lock(mutex_);
    feed_ = std::move(feed);
  }
  // `declared` bytes are announced, `payload` sent: fewer cuts the transfer off.
  void set_payload(std::string payload, std::optional<std::size_t> declared = std::nullopt) {
    std::lock_guard lock(mutex_);
    payload_ = std::move(payload);
    declared_ = declared;
  }
  int payload_requests() const { return payload_requests_; }
  // From now on the payload is `total` bytes made as they are sent, announced or not.
  void set_endless_payload(std::size_t total, bool announced) {
    // Once set, this takes precedence over set_payload for the rest of the object's life; a second
    // call only changes the total and whether it is announced.
    std::lock_guard lock(mutex_);
    endless_ = Endless{total, announced};
  }
  // The count runs over all requests, so a test that makes several compares it with the value it
  // read before.
  std::size_t bytes_sent() const { return bytes_sent_; }

 private:
  mutable std::mutex mutex_;
  json feed_;
  std::string payload_;
  std::optional<std::size_t> declared_;
  struct Endless {
    std::size_t total;
    bool announced;
  };
  std::optional<Endless> endless_;
  // The counters are atomic rather than under the mutex: the content provider adds to this one
  // after its handler has returned and released the lock.
  std::atomic<std::size_t> bytes_sent_{0};
  std::atomic<int> payload_requests_{0};
  // Declared last, so the state its handlers use is constructed before the server can answer a
  // request, and the server is destroyed before that state.
  brisel_core::test_support::FakeHttpServer server_{[this](httplib::Server& s) {
    s.Get("/updates/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.set_content(feed_.dump(), "application/json");
    });
    s.Get("/payload", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before anything is sent, so even a download that is cut off or given up shows as a
      // request.
      ++payload_requests_;
      std::lock_guard lock(mutex_);
      if (endless_) {
        // Copied out of the member because the provider runs after the lock is gone.
        const std::size_t total = endless_->total;
        auto piece = [this, total](std::size_t offset, httplib::DataSink& sink) {
          static const std::string chunk(64 * 1024, 'x');
          // Reached with the chunked transfer, which has no length and ends only when told so.
          // With an announced length the library stops asking once that many bytes are sent.
          if (offset >= total) {
            sink.done();
            return true;
          }
          const std::size_t n = std::min(chunk.size(), total - offset);
          // The write fails when the client has closed the connection. Returning false ends the
          // transfer, and the failed piece is not counted.
          if (!sink.write(chunk.data(), n)) return false;
          bytes_sent_ += n;
          return true;
        };
        if (endless_->announced) {
          res.set_content_provider(total, "application/octet-stream",
                                   [piece](std::size_t offset, std::size_t, httplib::DataSink& sink) { return piece(offset, sink); });
        } else {
          res.set_chunked_content_provider("application/octet-stream", piece);
        }
        return;
      }
      // The provider gets its own copy, since a later set_payload may replace the member while
      // this response is still being sent.
      const std::string body = payload_;
      // With 100 bytes announced and 50 in the body, the first call sends the 50 and the second,
      // at offset 50, returns false, so the client sees the connection end early. Without a
      // declared length the body's own size is announced and the transfer completes.
      const std::size_t length = declared_.value_or(body.size());
      res.set_content_provider(length, "application/octet-stream", [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset >= body.size()) return false;  // cut off before the announced length
        sink.write(body.data() + offset, body.size() - offset);
        return true;
      });
    });
  }};
};

// Each test gets its own scratch folder with an old program in it, its own feed and its own key
// pair, tied together by the UpdaterSeams that SetUp registers with the app. Members depend on
// those above them: `folder` on `scratch`, `plugin` on `h`. The plugin is made before SetUp
// registers the seams, and some tests swap them later, so they must take effect at the time of a
// call.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when the library is already initialised, as it is from the second test
    // in the process on; only a negative value is a failure.
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key, secret_key);
    fs::create_directories(folder);
    std::ofstream(folder / "brisel") << "old program";
    // The new release has no such file, so it shows whether an update replaces the folder as a
    // whole or merely writes over it.
    std::ofstream(folder / "old-only.txt") << "left from 0.4.3";
    UpdaterSeams seams;
    seams.endpoint = feed.feed_url();
    seams.pubkey = base64(public_key, sizeof public_key);
    seams.program = folder / "brisel";
    ASSERT_TRUE(h.app().state().manage(std::make_shared<UpdaterSeams>(seams)));
    // The restart program belongs to the whole process. Starting from none lets the rejection
    // tests read an empty value as "nothing was installed".
    shell::set_restart_program(std::nullopt);
  }
  // An installed update names the program the process's restart starts.
  const brisel_core::process_state::Scope put_back;

  static std::string base64(const unsigned char* bytes, std::size_t size) {
    // The macro's length includes a terminating zero: a 32-byte key encodes to 44 characters, so
    // 45 are reserved here and the last is dropped.
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating zero
    return out;
  }

  std::string sign(const std::string& payload) const {
    // The multi-part calls sign a hash of the message, and such a signature does not verify with
    // libsodium's single-call functions. The signing here and the updater's verification have to
    // stay on the same scheme.
    crypto_sign_state state;
    crypto_sign_init(&state);
    crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_final_create(&state, signature, nullptr, secret_key);
    return base64(signature, sizeof signature);
  }

  void offer(const std::string& version, const std::string& signature, std::optional<std::string> url = std::nullopt) {
    // Nothing here ties the signature to the payload being served, so a test can offer one made
    // over other bytes. The platform key must be the one the updater looks up, or the check finds
    // no download.
    feed.set_feed({{"version", version},
                   {"pub_date", "2027-01-20T10:00:00Z"},
                   {"notes", "Faster start\nFewer crashes"},
                   {"platforms", {{"linux-x86_64", {{"url", url.value_or(feed.payload_url())}, {"signature", signature}}}}}});
  }

  // A download acts on what the last check found, so tests call "check" first, and again before
  // each new attempt.
  ipc::Reply call(std::string_view command) { return plugin->invoke(command, json::object(), "main"); }

  // Nothing but the program's folder beside it: no staging folder is left behind.
  std::vector<std::string> beside_folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(scratch.path())) names.push_back(e.path().filename().string());
    return names;
  }

  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  brisel_core::test_support::ScratchDir scratch;
  fs::path folder = scratch.path() / "brisel-app";
  FakeFeed feed;
  test_support::CommandHarness h{[](ipc::CommandTable&) {}};
  std::unique_ptr<shell::Plugin> plugin = make_plugin(h.app());
  // The VERSION entry has to agree with the version a test offers, here 0.5.0; its final line
  // break is not counted as part of it.
  const Entries new_files{{"brisel", "new program"}, {"installed-0.5.0", "marker"}, {"VERSION", "0.5.0\n"}};
};

TEST_F(UpdaterTest, NewerVersionIsAnnouncedDownloadedWithProgressAndSwappedIn) {
  const std::string payload = make_tar_gz(new_files);
  feed.set_payload(payload);
  offer("0.5.0", sign(payload));

  auto checked = call("check");
  ASSERT_TRUE(checked) << checked.error();
  // The feed's "pub_date" and "notes" reach the page as "date" and "body", while "currentVersion"
  // is the running program's and is not in the feed.
  EXPECT_EQ(*checked, (json{{"currentVersion", "0.4.3"},
                            {"version", "0.5.0"},
                            {"date", "2027-01-20T10:00:00Z"},
                            {"body", "Faster start\nFewer crashes"}}));

  auto installed = call("download_and_install");
  ASSERT_TRUE(installed) << installed.error();
  // The maps must be equal both ways: the new files are all there and old-only.txt is gone.
  EXPECT_EQ(snapshot(folder), new_files);
  EXPECT_EQ(beside_folder(), std::vector<std::string>{"brisel-app"});
  EXPECT_EQ(shell::restart_program(), folder / "brisel");

  // Started with the length, chunks adding up to it, then Finished.
  std::vector<json> progress;
  for (const auto& e : h.events()) {
    if (e.name == kProgressEvent) progress.push_back(e.payload);
  }
  // At least three: Started, one Progress or more, and Finished.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), (json{{"event", "Started"}, {"data", {{"contentLength", payload.size()}}}}));
  EXPECT_EQ(progress.back(), (json{{"event", "Finished"}}));
  std::uint64_t sum = 0;
  // The first and last events are skipped, as only those between them carry a chunk length.
  for (std::size_t i = 1; i + 1 < progress.size(); ++i) {
    ASSERT_EQ(progress[i]["event"], "Progress");
    sum += progress[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(sum, payload.size());

  // What was installed is not offered again.
  auto again = call("download_and_install");
  EXPECT_FALSE(again);
}

// The maker's server may hand the payload out from another host: it is signed, and carries nothing
// of the user's.
TEST_F(UpdaterTest, APayloadHandedOutFromAnotherHostIsFollowed) {
  brisel_core::test_support::FakeHttpServer elsewhere(
      [&](httplib::Server& s) {
        s.Get("/release", [&](const httplib::Request&, httplib::Response& res) {
          // The feed names this second loopback address, and the redirect leads back to the feed's
          // own server, so the download has to change host on the way.
          res.status = 307;
          res.set_header("Location", feed.payload_url());
        });
      },
      "127.0.0.2");
  const std::string payload = make_tar_gz(new_files);
  feed.set_payload(payload);
  offer("0.5.0", sign(payload), elsewhere.url("/release"));
  ASSERT_TRUE(call("check"));
  auto installed = call("download_and_install");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(snapshot(folder), new_files);
}

TEST_F(UpdaterTest, SameOrLowerVersionGivesNothingAndDownloadsNothing) {
  // The running version is 0.4.3. The cases are the same version, the same with a "v", a lower
  // patch, a lower minor, and a pre-release of the running version, which sorts below it.
  for (const char* version : {"0.4.3", "v0.4.3", "0.4.2", "0.3.9", "0.4.3-beta.1"}) {
    SCOPED_TRACE(version);
    offer(version, "unused");
    auto checked = call("check");
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_TRUE(checked->is_null());
    // With no update found there is nothing to install, so the call fails instead of fetching. The
    // request count after the loop confirms it for all five versions.
    EXPECT_FALSE(call("download_and_install"));
  }
  EXPECT_EQ(feed.payload_requests(), 0);
}

TEST_F(UpdaterTest, RejectedPayloadsLeaveTheProgramFolderAsItWas) {
  const Entries before = snapshot(folder);
  const std::string good = make_tar_gz(new_files);
  const std::string without_program = make_tar_gz({{"installed-0.5.0", "marker"}});
  const std::string escaping = make_tar_gz({{"brisel", "new"}, {"../escaped", "x"}});
  // `signed_bytes` is kept apart from `payload` to steer where a case fails. In the first the
  // transfer succeeds but the signature covers one byte more; in the second the transfer itself
  // breaks off; in the third it completes at half the archive, which the signature of the whole
  // does not match. The last two are signed exactly as sent, so it is their content that is
  // refused.
  struct Case {
    const char* what;
    std::string payload;
    std::string signed_bytes;
    std::optional<std::size_t> declared;
  } cases[] = {
      {"signature of other bytes", good, good + "x", std::nullopt},
      {"truncated, announced whole", good.substr(0, good.size() / 2), good, good.size()},
      {"truncated, announced short", good.substr(0, good.size() / 2), good, std::nullopt},
      {"no program inside", without_program, without_program, std::nullopt},
      {"an entry outside the folder", escaping, escaping, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    feed.set_payload(c.payload, c.declared);
    offer("0.5.0", sign(c.signed_bytes));
    ASSERT_TRUE(call("check"));
    auto installed = call("download_and_install");
    EXPECT_FALSE(installed);
    EXPECT_EQ(snapshot(folder), before);
    EXPECT_EQ(beside_folder(), std::vector<std::string>{"brisel-app"});
    // The entry "../escaped" would land one level above the folder it is unpacked in, where a
    // snapshot of the program's folder cannot see it.
    EXPECT_FALSE(fs::exists(scratch.path() / "escaped"));
    EXPECT_EQ(shell::restart_program(), std::nullopt);
  }
}

TEST_F(UpdaterTest, APayloadPastTheBuildsMaximumIsNotWrittenOn) {
  // A copy is changed and registered in place of the managed object, and it is taken before
  // unmanage lets go of the original.
  UpdaterSeams bounded = *h.app().state().get<UpdaterSeams>();
  bounded.max_payload_bytes = 1 << 20;
  h.app().state().unmanage<UpdaterSeams>();
  ASSERT_TRUE(h.app().state().manage(std::make_shared<UpdaterSeams>(bounded)));
  const Entries before = snapshot(folder);
  // An announced length can reveal the excess before the body is read; without one, only counting
  // the bytes as they arrive can.
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "announced" : "no length");
    // 128 MiB are on offer against a maximum of 1 MiB. Ignoring the maximum would send far more
    // than the 32 MiB allowed below for buffering.
    feed.set_endless_payload(std::size_t{128} << 20, announced);
    const std::size_t sent_before = feed.bytes_sent();
    // This signature does not match the payload either, so the error text checked below matters:
    // it shows that the size stopped the download, not the signature.
    offer("0.5.0", sign("unused"));
    ASSERT_TRUE(call("check"));
    auto installed = call("download_and_install");
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().dump().find("larger than 1048576 bytes"), std::string::npos) << installed.error();
    // What the connection's buffers took beyond the maximum, and no more.
    EXPECT_LT(feed.bytes_sent() - sent_before, std::size_t{32} << 20);
    EXPECT_EQ(snapshot(folder), before);
    EXPECT_EQ(beside_folder(), std::vector<std::string>{"brisel-app"});
  }
}

// A signed payload is unpacked within bounds of its own too: eight times the build's largest
// payload in all, and 20,000 entries. Past either the unpacking stops and nothing is installed.
TEST_F(UpdaterTest, ASignedPayloadThatUnpacksPastItsBoundsIsNotInstalled) {
  UpdaterSeams bounded = *h.app().state().get<UpdaterSeams>();
  bounded.max_payload_bytes = 1 << 20;
  h.app().state().unmanage<UpdaterSeams>();
  ASSERT_TRUE(h.app().state().manage(std::make_shared<UpdaterSeams>(bounded)));
  const Entries before = snapshot(folder);
  Entries many = new_files;
  // With the three entries of new_files this makes 20,004, just over the bound of 20,000. The
  // files are empty, so the bound on bytes plays no part.
  for (int i = 0; i < 20'001; ++i) many["lib/" + std::to_string(i)] = "";
  Entries large = new_files;
  // Eight times the 1 MiB maximum is 8,388,608 bytes, and this file alone is one byte more. Zeros
  // compress so well that the archive stays below the download's own maximum.
  large["lib/large"] = std::string((8u << 20) + 1, '\0');
  struct Case {
    const char* what;
    std::string payload;
    const char* said;
  } cases[] = {
      {"more entries than an update holds", make_tar_gz(many), "it holds more than 20000 entries"},
      {"more bytes than eight payloads", make_tar_gz(large), "it holds more than 8388608 bytes in all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Keeps the case meaningful: a larger archive would already be refused while downloading, with
    // a different message.
    ASSERT_LT(c.payload.size(), bounded.max_payload_bytes);
    feed.set_payload(c.payload);
    offer("0.5.0", sign(c.payload));
    ASSERT_TRUE(call("check"));
    auto installed = call("download_and_install");
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().dump().find(std::string("The update was not installed: ") + c.said), std::string::npos) << installed.error();
    EXPECT_EQ(snapshot(folder), before);
    EXPECT_EQ(beside_folder(), std::vector<std::string>{"brisel-app"});
  }
}

TEST_F(UpdaterTest, TheVersionInsideTheSignedPayloadMustBeTheAnnouncedOne) {
  const Entries before = snapshot(folder);
  // An empty `inside` leaves the VERSION file out. The case with a NUL passes its length, 6 + 5 =
  // 11, because a plain C string would end at the NUL; its literal is split so that the digit
  // after \0 is not read as part of the escape.
  struct Case {
    const char* what;
    std::optional<std::string> inside;
    std::string announced;
  } cases[] = {
      {"an older payload announced as newer", "0.4.0\n", "9.0.0"},
      {"a release candidate announced as the release", "0.5.0-rc.1", "0.5.0"},
      {"no version inside", std::nullopt, "0.5.0"},
      // The whole file is the version: nothing after a NUL, a line break or a second one is dropped.
      {"the announced version, a NUL, then an older one", std::string("9.0.0\0" "0.4.0", 11), "9.0.0"},
      {"the announced version on its first line only", "9.0.0\n0.4.0", "9.0.0"},
      {"two final line breaks", "9.0.0\n\n", "9.0.0"},
      {"a tab after it", "9.0.0\t", "9.0.0"},
      {"a blank before it", " 9.0.0", "9.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The program is present and the payload correctly signed, so the version is the only thing
    // left to refuse.
    Entries files{{"brisel", "new program"}};
    if (c.inside) files["VERSION"] = *c.inside;
    const std::string payload = make_tar_gz(files);
    feed.set_payload(payload);
    offer(c.announced, sign(payload));
    ASSERT_TRUE(call("check"));
    auto installed = call("download_and_install");
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().dump().find("version"), std::string::npos) << installed.error();
    EXPECT_EQ(snapshot(folder), before);
    EXPECT_EQ(beside_folder(), std::vector<std::string>{"brisel-app"});
    EXPECT_EQ(shell::restart_program(), std::nullopt);
  }
}

// One final line break is no part of the version, and a leading "v" is ignored on either side.
TEST_F(UpdaterTest, TheVersionInsideMayEndInALineBreakAndEitherSideMayWriteAV) {
  // Each pair is the file's text, then the announced version. A carriage return with a line feed
  // counts as one line break, and a capital "V" is ignored like a small one.
  const std::pair<const char*, const char*> accepted[] = {
      {"0.5.0", "0.5.0"}, {"0.5.0\r\n", "0.5.0"}, {"v0.5.0\n", "0.5.0"}, {"0.5.0", "v0.5.0"}, {"V0.5.0", "v0.5.0"}};
  for (const auto& [inside, announced] : accepted) {
    // PrintToString escapes the line breaks, which keeps the trace readable and shows which ending
    // failed.
    SCOPED_TRACE(testing::PrintToString(std::string(inside)) + " announced as " + announced);
    const Entries files{{"brisel", "new program"}, {"VERSION", inside}};
    const std::string payload = make_tar_gz(files);
    feed.set_payload(payload);
    offer(announced, sign(payload));
    ASSERT_TRUE(call("check"));
    auto installed = call("download_and_install");
    ASSERT_TRUE(installed) << installed.error();
    // The VERSION file is installed byte for byte, with its "v" or line break. Each round replaces
    // the previous round's folder, while the running version stays 0.4.3, so the same release can
    // be offered again.
    EXPECT_EQ(snapshot(folder), files);
  }
}

TEST_F(UpdaterTest, FeedThatIsDownOrBrokenFailsTheCheckOnly) {
  std::string gone;
  {
    // Starting a server and letting it go yields a well-formed address at which nothing listens
    // any more.
    brisel_core::test_support::FakeHttpServer closed([](httplib::Server&) {});
    gone = closed.url("/updates/latest.json");
  }
  UpdaterSeams down = *h.app().state().get<UpdaterSeams>();
  down.endpoint = gone;
  // Calls the check directly with its own seams, so the app's registered ones still point at the
  // working feed for the cases below.
  EXPECT_FALSE(check(down, "0.4.3"));

  // In turn: not an object, a version without platforms, and a version that cannot be parsed. Each
  // has to be an error, not the null that means "no update".
  for (json broken : {json("not an object"), json{{"version", "0.5.0"}}, json{{"version", "soon"}, {"platforms", json::object()}}}) {
    feed.set_feed(broken);
    EXPECT_FALSE(call("check")) << broken.dump();
  }
  // A build without a feed or key does not look.
  UpdaterSeams unconfigured;
  unconfigured.program = folder / "brisel";
  h.app().state().unmanage<UpdaterSeams>();
  ASSERT_TRUE(h.app().state().manage(std::make_shared<UpdaterSeams>(unconfigured)));
  auto checked = call("check");
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->is_null());
}

TEST(UpdaterVersions, CompareAsSemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {{"0.4.3", "0.4.3", 0}, {"0.4.10", "0.4.9", 1}, {"1.0.0", "0.99.99", 1}, {"0.5.0-rc.1", "0.5.0", -1},
               {"v0.5.0+build.7", "0.5.0", 0}, {"0.4.3", "0.5.0", -1}};
  // The cases cover numeric rather than textual order (10 is above 9), a pre-release below its
  // release, and build metadata and a leading "v" that do not count.
  for (const auto& c : cases) {
    auto a = parse_version(c.a);
    auto b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    const int r = compare_versions(*a, *b);
    // Only the sign of the result is compared, so compare_versions may return any positive or
    // negative number.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
  for (const char* bad : {"", "1.2", "1.2.x", "1..2", "1.2.3-", "a.b.c"}) EXPECT_FALSE(parse_version(bad)) << bad;
}

// An update installed while a recording runs: the restart the pages then ask for waits until the
// recording has stopped and been saved.
TEST(ProcessRestart, WaitsWhileARecordingRunsOrIsBeingSaved) {
  const brisel_core::process_state::Scope put_back;  // the restart asked is the process's
  test_support::CommandHarness h{[](ipc::CommandTable&) {}};
  test_support::FakeWindowHost windows;
  h.app().set_window_host(&windows);
  auto stores = std::make_shared<shell::Stores>(h.data_dir());
  std::atomic<bool> busy{true};
  // The guard holds a reference to `busy`, so it is cleared at the end of the test, before that
  // variable goes away.
  shell::set_restart_guard([&busy] { return busy.load(); });
  {
    // The plugins live in this inner scope so that they are gone before the guard and the window
    // host are taken away.
    shell::Plugins plugins = shell::default_plugins(h.app(), stores);
    shell::Plugin* process = nullptr;
    for (auto& p : plugins) {
      if (p->name() == "process") process = p.get();
    }
    ASSERT_NE(process, nullptr);
    ASSERT_TRUE(process->invoke("restart", json::object(), "main"));
    ASSERT_TRUE(process->invoke("restart", json::object(), "main"));  // a second ask joins the wait
    // The request is recorded at once, although the exit itself is held back while the guard
    // reports a recording.
    EXPECT_TRUE(shell::restart_requested());
    auto exits = [&] { return std::ranges::count(windows.calls(), std::string("exit 0")); };
    EXPECT_EQ(exits(), 0);

    busy = false;  // stopped and saved
    // The waiting restart notices the change some time later, hence the polling. Exactly one exit
    // is expected for the two requests made while busy.
    EXPECT_TRUE(test_support::eventually([&] { return exits() == 1; }));

    // Nothing running: at once.
    ASSERT_TRUE(process->invoke("restart", json::object(), "main"));
    // One exit from the joined wait and one from this request. It is checked without polling
    // because, with nothing to wait for, the exit is made within the call.
    EXPECT_EQ(exits(), 2);
  }
  shell::set_restart_guard(nullptr);
  h.app().set_window_host(nullptr);
}

}  // namespace
}  // namespace app_lib::updater
