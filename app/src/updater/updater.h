// The updater: asks the update feed whether a newer version exists, downloads its payload, checks
// the payload's signature and swaps the program's folder for the payload's contents.
//
// Feed (ours): a JSON object at the feed address (its path is "/updates/latest.json")
//   {"version": "0.5.0", "pub_date": "2027-01-20T10:00:00Z", "notes": "What changed",
//    "platforms": {"linux-x86_64": {"url": <payload address>, "signature": <base64>}}}
// "pub_date" and "notes" may be absent. The payload is a tar archive (plain, gzip, xz, bzip2 or
// zstd) holding the new contents of the program's folder, the program at the same name, and at its
// root the file VERSION holding the payload's version exactly as the feed announces it: the whole
// file, one final line break aside, with no control character, a leading "v" on either side
// ignored. The signature covers the payload only, so this is what binds the announced version to
// what was signed. Its signature is an Ed25519ph signature (libsodium's
// crypto_sign_init/update/final) of the whole payload as downloaded; the public key is the base64
// text of the 32-byte Ed25519 key. A payload longer than it announces, or than the build's
// maximum, is not written on.
//
// The feed address and public key are build settings, empty by default: with either empty there
// is no check and nothing is downloaded. A program built to let the environment replace them
// (context/build_settings.h) reads BRISEL_UPDATER_ENDPOINT and BRISEL_UPDATER_PUBKEY, so the
// end-to-end tests can point it at a fake feed.
//
// An install never leaves the program's folder half written: the payload is downloaded and
// verified in full, unpacked into a fresh folder beside the program's folder, and only then put in
// place by two renames (the old folder aside, the new one in its place; undone when the second
// fails). Anything that fails earlier leaves the installed program untouched.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_client.h"

namespace app_lib::updater {

inline constexpr const char* kLogTarget = "app_lib::updater";
// The platform entry of the feed this build installs.
inline constexpr std::string_view kFeedPlatform = "linux-x86_64";
// The payload's file that names its version.
inline constexpr std::string_view kVersionFile = "VERSION";

// Where the updater looks and what it replaces. Tests make their own (a fake feed on 127.0.0.1, a
// key pair of their own, a temporary program folder); otherwise the build's.
struct UpdaterSeams {
  std::string endpoint;
  std::string pubkey;
  // The running program; its folder is what an install replaces. Empty: the program of this process.
  std::filesystem::path program;
  // The time bounds of a download of at most that many bytes (the feed's or the payload's): its
  // next byte within 30 s, and a host's limits on the head, the rate and the whole
  // (http::download_options). Tests shorten them.
  std::function<brisel_core::http::ClientOptions(std::uint64_t max_bytes)> limits = [](std::uint64_t max_bytes) {
    return brisel_core::http::download_options(max_bytes, {.no_data_timeout = std::chrono::seconds(30)});
  };
  // The largest payload downloaded (from_build: the build's setting).
  std::uint64_t max_payload_bytes = std::uint64_t{256} << 20;

  static UpdaterSeams from_build();
  bool configured() const { return !endpoint.empty() && !pubkey.empty(); }
};

// A newer version, as the feed announces it.
struct Release {
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

// Major, minor, patch and an optional pre-release text ("1.2.3", "v1.2.3", "1.2.3-beta.1";
// any "+build" part is ignored); none when the text is no version.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;
};
std::optional<Version> parse_version(std::string_view text);
// Negative, zero or positive as `a` is older than, the same as or newer than `b`; a pre-release
// comes before its release.
int compare_versions(const Version& a, const Version& b);

// The feed's release when it is newer than `current`; none when it is not. Fails when the
// updater is not configured, the feed cannot be read, or it does not name this platform.
std::expected<std::optional<Release>, std::string> check(const UpdaterSeams& seams, std::string_view current);

// The download's progress, as the pages show it.
struct Progress {
  enum class Kind { Started, Progress, Finished } kind = Kind::Started;
  std::optional<std::uint64_t> content_length{};  // Started: from the response, when it gives one
  std::uint64_t chunk_length = 0;               // Progress
};

// Downloads, verifies and installs `release`; answers the installed program's path (the same
// path as before: the new program now lies there). Finished is reported once the download is
// complete, before it is verified and installed.
std::expected<std::filesystem::path, std::string> download_and_install(const UpdaterSeams& seams, const Release& release,
                                                                        const std::function<void(const Progress&)>& on_progress);

}  // namespace app_lib::updater
