/*
 * Finds a newer release in a JSON feed and replaces the running program's folder with the
 * release's signed archive. A check fetches and parses the feed, then compares versions; the
 * release it answers is the input of a later install. The install streams the payload to disk and
 * into the signature state at once, and runs its checks from the cheapest trust to the last:
 * signature, unpacking, the version inside, the program's presence. The installed folder is not
 * touched until all of these have passed. Failures travel back as texts, and a guard object
 * removes the working folder on the way out.
 */
#include "updater/updater.h"

#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "context/build_settings.h"
#include "http/http_client.h"
#include "log/log.h"
#include "files/tar_unpack.h"

// Build settings; empty unless the build names them.
#ifndef BRISEL_UPDATER_ENDPOINT_SETTING
#define BRISEL_UPDATER_ENDPOINT_SETTING ""
#endif
#ifndef BRISEL_UPDATER_PUBKEY_SETTING
#define BRISEL_UPDATER_PUBKEY_SETTING ""
#endif
#ifndef BRISEL_UPDATER_MAX_PAYLOAD_MB_SETTING
#define BRISEL_UPDATER_MAX_PAYLOAD_MB_SETTING 256
#endif

namespace app_lib::updater {
namespace {

namespace fs = std::filesystem;
namespace http = brisel_core::http;
namespace log = brisel_core::log;

constexpr std::size_t kFeedBytes = 1024 * 1024;

// One figure serves twice: it sets the time bounds for a body of up to 1 MiB and caps the body
// itself, so a feed that keeps sending cannot fill memory.
http::HttpClient client(const UpdaterSeams& seams) {
  http::ClientOptions options = seams.limits(kFeedBytes);
  options.user_agent = "brisel-updater";
  options.max_body_bytes = kFeedBytes;
  return http::HttpClient(options);
}

// Decodes text that must hold exactly `expected` bytes; a 32-byte key, for example, takes 44
// base64 characters with its padding.
std::optional<std::vector<unsigned char>> from_base64(std::string_view text, std::size_t expected) {
  std::vector<unsigned char> out(expected);
  std::size_t length = 0;
  // The buffer has no room to spare, so longer input makes the decoder fail, while shorter input
  // decodes and is caught by the length comparison. Blanks and line breaks inside the text are
  // skipped, so a wrapped key still reads.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \n\r\t", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      length != expected) {
    return std::nullopt;
  }
  return out;
}

// A member of another type counts as absent: "notes": 5 gives none instead of the exception that
// get would throw.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<Release, std::string> parse_feed(std::string_view body) {
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so fails the next line's test.
  const nlohmann::json feed = nlohmann::json::parse(body, nullptr, false);
  if (!feed.is_object()) return std::unexpected(std::string("The update feed is not a JSON object"));
  Release release;
  auto version = text_member(feed, "version");
  if (!version) return std::unexpected(std::string("The update feed names no version"));
  release.version = *version;
  // Date and notes are optional and stay none when missing; the version, url and signature each
  // end the parse with an error.
  release.date = text_member(feed, "pub_date");
  release.notes = text_member(feed, "notes");
  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object()) return std::unexpected(std::string("The update feed lists no platforms"));
  auto entry = platforms->find(std::string(kFeedPlatform));
  if (entry == platforms->end() || !entry->is_object()) {
    return std::unexpected("The update feed has no entry for " + std::string(kFeedPlatform));
  }
  auto url = text_member(*entry, "url");
  auto signature = text_member(*entry, "signature");
  if (!url || !signature) return std::unexpected("The update feed entry for " + std::string(kFeedPlatform) + " needs a url and a signature");
  release.url = *url;
  release.signature = *signature;
  return release;
}

// A failed link read gives an empty path, which download_and_install refuses before it makes any
// folder.
fs::path program_of(const UpdaterSeams& seams) {
  if (!seams.program.empty()) return seams.program;
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

// A folder beside the program's folder, on the same file system so that renames move it.
std::expected<fs::path, std::string> make_staging(const fs::path& folder) {
  // For /opt/app the pattern is /opt/.app.update-XXXXXX. mkdtemp writes the chosen letters into
  // the string itself, so `pattern` holds the real path afterwards.
  std::string pattern = (folder.parent_path() / ("." + folder.filename().string() + ".update-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return std::unexpected("Could not make a folder beside " + folder.string() + ": " + std::strerror(errno));
  return fs::path(pattern);
}

// Removes the working folder with all it holds when the install returns. After a successful swap
// that includes the old program folder, which lies inside it by then. A failed removal is only
// logged, since the install's own result is already settled.
struct Staging {
  fs::path path;
  ~Staging() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) log::warn(kLogTarget, "Could not remove {}: {}", path.string(), ec.message());
  }
};

// --- Unpacking ---

// What the signed payload may unpack to: some times the largest payload, in all, and a program
// folder's worth of entries. The signature vouches for the maker, the bounds for the disk should
// the maker's build go wrong.
constexpr std::uint64_t kUnpackedPerPayloadByte = 8;
constexpr std::uint64_t kMaxUpdateEntries = 20'000;

// Unpacks the payload into `root` (existing and empty), the files keeping their modes and times;
// nothing in it may lead outside `root`.
std::expected<void, std::string> unpack(const fs::path& payload, const fs::path& root, std::uint64_t max_payload_bytes) {
  tar_unpack::Options options;
  // With the default maximum of 256 MiB this allows 2 GiB of unpacked files in all, counted
  // against the build's maximum and not against the size of the payload at hand.
  options.max_total_bytes = max_payload_bytes * kUnpackedPerPayloadByte;
  options.max_entries = kMaxUpdateEntries;
  options.too_large = [](const std::string& what) { return "The update was not installed: " + what + ", more than an update holds"; };
  options.any_compression = true;
  options.keep_modes_and_times = true;
  options.unreadable_prefix = "The update cannot be read: ";
  options.outside = [](const std::string& name, bool link) {
    return std::string(link ? "The update link \"" : "The update entry \"") + name + "\" leads outside the program's folder";
  };
  options.not_a_file = [](const std::string& name) { return "The update entry \"" + name + "\" is neither a file nor a folder"; };
  return tar_unpack::unpack(payload, root, options);
}

// The signature covers the payload, not the feed: only the version the payload names for itself
// ties the two together, so that a signed older payload cannot be offered as a newer version.
std::expected<void, std::string> check_version(const fs::path& unpacked, std::string_view announced) {
  std::ifstream in(unpacked / kVersionFile, std::ios::binary);
  if (!in) return std::unexpected("The update names no version (" + std::string(kVersionFile) + "); it was not installed");
  // The whole file is the version: what follows a NUL or a line break is as much a part of it.
  constexpr std::size_t kLongest = 256;
  // One byte more than allowed is asked for, so that a file of 257 bytes or more shows itself by
  // its count without being read whole. The final line break counts towards the 256.
  std::string inside(kLongest + 1, '\0');
  in.read(inside.data(), static_cast<std::streamsize>(inside.size()));
  inside.resize(static_cast<std::size_t>(in.gcount()));
  if (inside.size() > kLongest) return std::unexpected(std::string("The update's version file is too long; it was not installed"));
  // The pair is tested first: taking off just the "\n" would leave a "\r", which the
  // control-character test below refuses. One break is removed, so a second one is refused there
  // too.
  if (inside.ends_with("\r\n")) {
    inside.resize(inside.size() - 2);
  } else if (inside.ends_with('\n')) {
    inside.pop_back();
  }
  // The cast keeps bytes from 0x80 up, as in UTF-8 text, from turning negative where char is
  // signed and being taken for control characters.
  if (std::any_of(inside.begin(), inside.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return std::unexpected(std::string("The update's version holds a control character; it was not installed"));
  }
  // "v0.5.0" and "0.5.0" name one version, whichever side writes the "v".
  const auto bare = [](std::string_view v) {
    // Takes off a single letter on each side: a file holding "v0.5.0" matches an announced
    // "0.5.0". The rest must agree byte for byte, so "0.5" does not match "0.5.0".
    if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
    return v;
  };
  if (bare(inside) != bare(announced)) {
    return std::unexpected("The update holds version \"" + inside + "\", not the announced \"" + std::string(announced) +
                           "\"; it was not installed");
  }
  return {};
}

}  // namespace

// Leaves `program` empty, so that program_of finds the running one, and keeps the default time
// limits.
UpdaterSeams UpdaterSeams::from_build() {
  UpdaterSeams seams;
  seams.endpoint = context::build_settings::setting(BRISEL_UPDATER_ENDPOINT_SETTING, "BRISEL_UPDATER_ENDPOINT");
  seams.pubkey = context::build_settings::setting(BRISEL_UPDATER_PUBKEY_SETTING, "BRISEL_UPDATER_PUBKEY");
  // The setting is in MiB: 256 << 20 is 268435456 bytes. The braces make the shift a 64-bit one.
  seams.max_payload_bytes = std::uint64_t{BRISEL_UPDATER_MAX_PAYLOAD_MB_SETTING} << 20;
  return seams;
}

// Takes the text apart from both ends: "v1.2.3-beta.1+7" loses the "v", then "+7", then gives
// "beta.1" as the pre-release, and "1.2.3" is left for the numbers.
std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // Cut before the dash is looked for, so that a dash in the build part, as in "1.2.3+a-b", does
  // not start a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (v.pre_release.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? text.find('.') : text.size();
    if (end == std::string_view::npos || end == 0 || end > 9) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text.substr(0, end)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    *parts[i] = n;
    text.remove_prefix(i < 2 ? end + 1 : end);
  }
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre_release == b.pre_release) return 0;
  // An empty pre-release marks the finished version and ranks higher: 1.2.3 is newer than
  // 1.2.3-beta.1.
  if (a.pre_release.empty()) return 1;
  if (b.pre_release.empty()) return -1;
  return a.pre_release < b.pre_release ? -1 : 1;
}

// Tells three outcomes apart: an error text, a release to install, and an empty optional when
// there is nothing newer.
std::expected<std::optional<Release>, std::string> check(const UpdaterSeams& seams, std::string_view current) {
  if (!seams.configured()) return std::unexpected(std::string("The updater is not configured in this build"));
  auto installed = parse_version(current);
  if (!installed) return std::unexpected("The installed version \"" + std::string(current) + "\" is not a version");
  // The feed and the payload carry nothing of the user's; the maker's server may hand them out
  // from another host.
  auto response = client(seams).send({.url = seams.endpoint, .redirect_to_other_hosts = true});
  if (!response) return std::unexpected("The update feed cannot be reached: " + response.error().message);
  if (!response->success()) return std::unexpected("The update feed answered " + http::status_text(response->status));
  auto release = parse_feed(response->body);
  if (!release) return std::unexpected(release.error());
  auto offered = parse_version(release->version);
  if (!offered) return std::unexpected("The update feed's version \"" + release->version + "\" is not a version");
  // Equal versions count as nothing newer, and so does an older one: with 0.5.0 installed, an
  // offered 0.5.0-beta.1 compares as -1.
  if (compare_versions(*offered, *installed) <= 0) return std::optional<Release>();
  return std::optional<Release>(std::move(*release));
}

// Key and signature are decoded before anything is made on disk or fetched, so a malformed one
// costs no download. The callback runs inside the transfer, on the way through each chunk.
std::expected<fs::path, std::string> download_and_install(const UpdaterSeams& seams, const Release& release,
                                                          const std::function<void(const Progress&)>& on_progress) {
  if (!seams.configured()) return std::unexpected(std::string("The updater is not configured in this build"));
  if (sodium_init() < 0) return std::unexpected(std::string("The signature check cannot start"));
  auto key = from_base64(seams.pubkey, crypto_sign_PUBLICKEYBYTES);
  if (!key) return std::unexpected(std::string("The updater's public key is not a base64 Ed25519 key"));
  auto signature = from_base64(release.signature, crypto_sign_BYTES);
  if (!signature) return std::unexpected(std::string("The update's signature is not a base64 Ed25519 signature"));

  const fs::path program = program_of(seams);
  if (program.empty() || !program.has_parent_path()) return std::unexpected(std::string("The running program cannot be found"));
  const fs::path folder = program.parent_path();
  auto made = make_staging(folder);
  if (!made) return std::unexpected(made.error());
  // From here on each return removes the working folder, failures included.
  Staging staging{*made};
  const fs::path payload = staging.path / "payload";

  // Download into the staging folder, hashing as the bytes arrive.
  crypto_sign_state state;
  crypto_sign_init(&state);
  {
    std::ofstream out(payload, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected("Could not write " + payload.string());
    bool write_failed = false;
    int refused_status = 0;
    // Nothing is written past the announced length or the build's maximum, whichever is smaller:
    // an unchecked payload of any size would fill the disk beside the program's folder.
    std::optional<std::string> too_large;
    // Starts at the build's maximum and is lowered once the response names its length.
    std::uint64_t limit = seams.max_payload_bytes;
    std::uint64_t received = 0;
    // These options bound the time the transfer may take; the two callbacks below keep the size.
    http::ClientOptions options = seams.limits(seams.max_payload_bytes);
    options.user_agent = "brisel-updater";
    http::HttpClient downloader(options);
    auto head = downloader.stream(
        {.url = release.url, .redirect_to_other_hosts = true},
        [&](const http::ResponseHead& h) {
          if (!h.success()) {
            // Kept outside the callback because returning false just stops the transfer; the error
            // text is built from it afterwards.
            refused_status = h.status;
            return false;
          }
          if (h.content_length && *h.content_length > seams.max_payload_bytes) {
            too_large = "The update announces " + std::to_string(*h.content_length) + " bytes, larger than " +
                        std::to_string(seams.max_payload_bytes) + " bytes; it was not downloaded";
            return false;
          }
          // The length is known here to be within the maximum, so this can lower the limit but not
          // raise it.
          if (h.content_length) limit = *h.content_length;
          on_progress({.kind = Progress::Kind::Started, .content_length = h.content_length});
          return true;
        },
        [&](std::string_view chunk) {
          // Tested before writing, so no part of the chunk that goes over reaches the disk: with
          // 1000 bytes announced and 900 received, a chunk of 200 makes 1100 and stops the
          // transfer.
          if (received + chunk.size() > limit) {
            too_large = limit == seams.max_payload_bytes
                            ? "The update is larger than " + std::to_string(limit) + " bytes; it was not installed"
                            : "The update is longer than the " + std::to_string(limit) + " bytes it announced; it was not installed";
            return false;
          }
          received += chunk.size();
          out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
          if (!out) {
            write_failed = true;
            return false;
          }
          // Hashes the same bytes that were written, in the same order, so the payload need not be
          // read again for the signature check.
          crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
          on_progress({.kind = Progress::Kind::Progress, .chunk_length = chunk.size()});
          return true;
        });
    // The reasons noted by the callbacks come before the client's own error, so that a transfer
    // stopped on purpose is reported with its cause.
    if (write_failed) return std::unexpected("Could not write " + payload.string());
    if (too_large) return std::unexpected(*too_large);
    if (refused_status != 0) return std::unexpected("The update download answered " + http::status_text(refused_status));
    if (!head) return std::unexpected("The update download failed: " + head.error().message);
    // Bytes still in the stream's buffer are written by close, so a full disk may show only now.
    out.close();
    if (!out) return std::unexpected("Could not write " + payload.string());
  }
  on_progress({.kind = Progress::Kind::Finished});

  // Has to stay ahead of unpack: until it passes, the payload is just bytes from the network and
  // the archive reader must not see them.
  if (crypto_sign_final_verify(&state, signature->data(), key->data()) != 0) {
    return std::unexpected(std::string("The update's signature does not verify; it was not installed"));
  }

  // A folder of its own, because it becomes the program's folder as it stands; the payload file
  // beside it must not end up inside.
  const fs::path fresh = staging.path / "new";
  std::error_code ec;
  fs::create_directory(fresh, ec);
  if (ec) return std::unexpected("Could not make " + fresh.string() + ": " + ec.message());
  if (auto unpacked = unpack(payload, fresh, seams.max_payload_bytes); !unpacked) return std::unexpected(unpacked.error());
  if (auto named = check_version(fresh, release.version); !named) return std::unexpected(named.error());
  // Without a program of the same file name the returned path would lead nowhere, so this is
  // tested while the old folder is still in place.
  if (!fs::is_regular_file(fresh / program.filename(), ec)) {
    return std::unexpected("The update holds no program named " + program.filename().string());
  }

  // The swap: the old folder aside into the staging folder, the new one into its place.
  const fs::path old = staging.path / "old";
  // The old folder has to leave first, since rename does not replace a folder that has contents.
  fs::rename(folder, old, ec);
  if (ec) return std::unexpected("Could not move " + folder.string() + " aside: " + ec.message());
  fs::rename(fresh, folder, ec);
  if (ec) {
    // The text is taken before the old folder is moved back, so the answer gives the cause of the
    // failed swap.
    const std::string why = ec.message();
    std::error_code back;
    fs::rename(old, folder, back);
    if (back) log::error(kLogTarget, "Could not put {} back: {}", folder.string(), back.message());
    return std::unexpected("Could not put the update in place: " + why);
  }
  log::info(kLogTarget, "Installed version {} into {}", release.version, folder.string());
  return folder / program.filename();
}

}  // namespace app_lib::updater
