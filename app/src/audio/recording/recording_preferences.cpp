/*
 * Keeps the recording preferences (folder, auto-save, format, devices, capture back end) as one
 * JSON value in the key-value store, and offers them and the choice of capture back end to the
 * pages as commands. A change passes through full_folder and check_recordings_folder before
 * anything is stored; then the back end is switched and the folder is made. A load goes through
 * from_json and falls back to defaults when the store, the value or one of its fields cannot be
 * had. The back end in use belongs to the running program, not to the store, so set_audio_backend
 * alone writes nothing to disk.
 */
#include "audio/recording/recording_preferences.h"

#include <glib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <system_error>
#include <vector>

#include "audio/capture/backend_config.h"
#include "audio/capture/permissions.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "log/log.h"
#include "platform/open_path.h"
#include "shell/store.h"
#include "text/path_text.h"

namespace app_lib::audio::recording_preferences {
namespace {

namespace fs = std::filesystem;
namespace backend = capture::backend_config;
constexpr auto kTarget = "app_lib::audio::recording_preferences";
constexpr auto kStoreFile = "recording_preferences.json";
// The whole set is one value under this key, so a save writes every field at once, and a single
// field that does not read sends the whole set back to defaults.
constexpr auto kKey = "preferences";

// A path as text for the pages, the store and the log: bytes that are not UTF-8 become U+FFFD.
std::string lossy_text(const fs::path& path) {
  // GLib returns a newly allocated string here, so it is copied and then released with g_free.
  gchar* valid = g_utf8_make_valid(path.c_str(), -1);
  std::string text(valid);
  g_free(valid);
  return text;
}

// An optional value as the log shows it: None or Some("...").
std::string shown(const std::optional<std::string>& value) {
  // The value goes through a JSON dump so that quotes and control characters are escaped and
  // cannot break the log line. The replace handler matters: the default one throws on bytes that
  // are not UTF-8, and a device name may hold such bytes.
  if (!value) return "None";
  return "Some(" + nlohmann::json(*value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
}
// The dump may keep its strict default handler, since lossy_text has already made the text valid
// UTF-8.
std::string quoted(const fs::path& path) { return nlohmann::json(lossy_text(path)).dump(); }

// Throws one of the JSON library's own exception types, so that the catch in
// load_recording_preferences takes a refused field the same way as an error raised by the library
// itself.
[[noreturn]] void refuse(const nlohmann::json& in, const std::string& why) { throw nlohmann::json::other_error::create(501, why, &in); }

// A missing key and an explicit null both mean "not set"; an empty string is a value and is kept.
// Any other type is refused instead of being read as unset.
std::optional<std::string> optional_text(const nlohmann::json& in, const char* key) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) refuse(in, std::string("invalid type for `") + key + "`: expected a string or null");
  return it->get<std::string>();
}

// Checks only that the key is there: a null passes and is refused by the caller's own type check.
// The result points into `in` and must not outlive it.
const nlohmann::json& required(const nlohmann::json& in, const char* key) {
  auto it = in.find(key);
  if (it == in.end()) refuse(in, std::string("missing field `") + key + "`");
  return *it;
}

std::expected<std::shared_ptr<shell::Store>, std::string> open_store(shell::AppHandle& app) {
  auto stores = app.state().get<shell::Stores>();
  if (!stores) return std::unexpected(std::string("the key-value store is not available"));
  return stores->open(kStoreFile);
}

// --- commands ---

RecordingPreferences get_recording_preferences(shell::AppHandle& app) { return load_recording_preferences(app); }

// The folder as the user means it: "~" and "~/..." in the home folder; normal form, without a
// trailing separator. A relative folder is refused: it would land wherever the program was started.
std::expected<fs::path, std::string> full_folder(const fs::path& given) {
  const std::string text = given.string();
  fs::path folder = given;
  // Only the bare "~" and "~/" forms are expanded. Something like "~other/x" stays as it is and is
  // then refused below as not absolute.
  if (text == "~" || text.starts_with("~/")) {
    // An empty HOME counts as unset, and GLib's answer is used in its place.
    const gchar* home = g_getenv("HOME");
    if (!home || !*home) home = g_get_home_dir();
    if (!home || !*home) return std::unexpected(std::string("the home folder is not known"));
    // Cuts off "~/", or just "~" when that is the whole text: "~/Music" leaves "Music", while "~"
    // has size 1, so substr(1) leaves an empty text. Joining the empty text gives the home folder
    // with a trailing separator, which is removed below.
    folder = fs::path(home) / text.substr(std::min<std::size_t>(text.size(), 2));
  }
  if (!folder.is_absolute()) return std::unexpected(std::string("the recordings folder must be a full path, starting with / or ~/"));
  folder = folder.lexically_normal();
  // After normalising, "/a/b/../c/" is "/a/c/", which has no filename, so its parent "/a/c" is
  // taken. The root "/" has no relative part and is left alone; check_recordings_folder refuses it
  // later.
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  return folder;
}

// The order matters: the folder is put in full form and checked first, so a refused folder leaves
// the store and the running back end untouched. The back end is switched only once the save has
// succeeded.
std::expected<void, std::string> set_recording_preferences(shell::AppHandle& app, RecordingPreferences preferences) {
  auto fail = [](const std::string& cause) { return std::unexpected("Failed to save recording preferences: " + cause); };
  auto folder = full_folder(preferences.save_folder);
  if (!folder) return fail(folder.error());
  preferences.save_folder = std::move(*folder);
  if (auto usable = check_recordings_folder(app, preferences.save_folder); !usable) return fail(usable.error());
  if (auto saved = save_recording_preferences(app, preferences); !saved) return fail(saved.error());
  if (preferences.system_audio_backend) {
    // A name that from_string does not take leaves the running back end as it was, and the call
    // goes on.
    if (auto chosen = backend::from_string(*preferences.system_audio_backend)) {
      brisel_core::log::info(kTarget, "Setting audio capture backend to: {}", backend::debug_name(*chosen));
      backend::set_current_backend(*chosen);
    }
  }
  // After the file and the back end: a folder that cannot be made leaves both changed.
  if (auto ensured = ensure_recordings_directory(preferences); !ensured) return fail(ensured.error());
  return {};
}

void select_recording_folder() { brisel_core::log::warn(kTarget, "Folder selection not yet implemented - using dialog plugin"); }

std::expected<void, std::string> open_recordings_folder(shell::AppHandle& app) {
  const auto preferences = load_recording_preferences(app);
  // The folder may not exist yet, for instance when the defaults are in use and nothing has been
  // recorded, so it is made before the file manager is asked to show it.
  if (auto ensured = ensure_recordings_directory(preferences); !ensured) return std::unexpected("Failed to create directory: " + ensured.error());
  if (auto opened = platform::open_path::open_path(preferences.save_folder); !opened) return std::unexpected("Failed to open folder: " + opened.error());
  brisel_core::log::info(kTarget, "Opened recordings folder: {}", lossy_text(preferences.save_folder));
  return {};
}

std::string get_default_recordings_folder_path() { return lossy_text(get_default_recordings_folder()); }

// --- capture back end ---

struct BackendInfo {
  std::string id, name, description;
};
void to_json(nlohmann::json& out, const BackendInfo& info) {
  out = nlohmann::ordered_json{{"id", info.id}, {"name", info.name}, {"description", info.description}};
}

// Every back end other than ScreenCaptureKit gets the Core Audio text, so one added to
// kAllBackends needs a case of its own here.
std::string_view backend_description(backend::AudioCaptureBackend b) {
  return b == backend::AudioCaptureBackend::ScreenCaptureKit ? "Apple's ScreenCaptureKit framework - Higher level API with good compatibility"
                                                             : "Direct Core Audio API - Lower latency, more control over audio pipeline";
}

std::vector<std::string> get_available_audio_backends() {
  std::vector<std::string> out;
  for (const auto b : backend::kAllBackends) out.emplace_back(backend::identifier(b));
  return out;
}

std::vector<BackendInfo> get_audio_backend_info() {
  std::vector<BackendInfo> out;
  for (const auto b : backend::kAllBackends) {
    out.push_back({std::string(backend::identifier(b)), std::string(backend::display_name(b)), std::string(backend_description(b))});
  }
  return out;
}

std::string get_current_audio_backend() { return std::string(backend::identifier(backend::BACKEND_CONFIG().get())); }

// Switches the running program only. The choice reaches the file when preferences that carry it
// are next saved; until then load_recording_preferences reports it over the stored name.
std::expected<void, std::string> set_audio_backend(std::string name) {
  const auto chosen = backend::from_string(name);
  if (!chosen) return std::unexpected("Invalid backend: " + name);
  if (*chosen == backend::AudioCaptureBackend::CoreAudio) {
    brisel_core::log::info(kTarget, "🔐 Core Audio backend requires Audio Capture permission (macOS 14.4+)");
    brisel_core::log::info(kTarget, "📍 Permission dialog will appear automatically when recording starts");
    // Nothing below depends on the outcome of this check: the back end is selected either way.
    permissions::check_screen_recording_permission();
    brisel_core::log::info(kTarget, "✅ Core Audio backend selected - permission check will occur at recording start");
  }
  brisel_core::log::info(kTarget, "Setting audio backend to: {}", backend::debug_name(*chosen));
  backend::BACKEND_CONFIG().set(*chosen);
  return {};
}

}  // namespace

// The folder is filled in here because it has to be looked up at run time; the other fields stay
// as the type initialises them.
RecordingPreferences RecordingPreferences::defaults() {
  RecordingPreferences p;
  p.save_folder = get_default_recordings_folder();
  return p;
}

// Found by the JSON library through the argument's namespace, which is what makes `value = p` work
// in save_recording_preferences. An optional that is not set is written as null, and optional_text
// reads that back as not set.
void to_json(nlohmann::json& out, const RecordingPreferences& p) {
  out = nlohmann::ordered_json{{"save_folder", lossy_text(p.save_folder)},
                               {"auto_save", p.auto_save},
                               {"file_format", p.file_format},
                               {"preferred_mic_device", p.preferred_mic_device ? nlohmann::json(*p.preferred_mic_device) : nlohmann::json()},
                               {"preferred_system_device", p.preferred_system_device ? nlohmann::json(*p.preferred_system_device) : nlohmann::json()},
                               {"system_audio_backend", p.system_audio_backend ? nlohmann::json(*p.system_audio_backend) : nlohmann::json()}};
}

// Counterpart of to_json, called by stored->get. The folder, auto_save and file_format must be
// present with the right type; the devices and the back end may be missing or null. Keys it does
// not know are ignored.
void from_json(const nlohmann::json& in, RecordingPreferences& p) {
  if (!in.is_object()) refuse(in, "invalid type: expected struct RecordingPreferences");
  const auto& folder = required(in, "save_folder");
  if (!folder.is_string()) refuse(in, "invalid type for `save_folder`: expected a string");
  auto path = brisel_core::text::path_from_text(folder.get_ref<const std::string&>());
  if (!path) refuse(in, "invalid `save_folder`: " + path.error());
  const auto& auto_save = required(in, "auto_save");
  if (!auto_save.is_boolean()) refuse(in, "invalid type for `auto_save`: expected a boolean");
  const auto& format = required(in, "file_format");
  if (!format.is_string()) refuse(in, "invalid type for `file_format`: expected a string");
  // Fields are gathered in a separate object and moved into `p` at the end, so a field refused
  // halfway leaves `p` unchanged.
  RecordingPreferences read;
  read.save_folder = *path;
  read.auto_save = auto_save.get<bool>();
  read.file_format = format.get<std::string>();
  read.preferred_mic_device = optional_text(in, "preferred_mic_device");
  read.preferred_system_device = optional_text(in, "preferred_system_device");
  read.system_audio_backend = optional_text(in, "system_audio_backend");
  p = std::move(read);
}

// Only works out the path: the videos folder first, then documents, then home, giving for example
// /home/user/Videos/brisel-recordings. The folder itself is made by ensure_recordings_directory.
fs::path get_default_recordings_folder() {
  // The desktop's user folders (XDG user dirs); the videos folder stands where macOS has Movies.
  for (const auto which : {G_USER_DIRECTORY_VIDEOS, G_USER_DIRECTORY_DOCUMENTS}) {
    // GLib returns null for a user folder that is not configured. A relative one is passed over
    // too, as it would depend on the working directory.
    if (const gchar* dir = g_get_user_special_dir(which); dir && *dir && fs::path(dir).is_absolute()) return fs::path(dir) / "brisel-recordings";
  }
  // A fresh home has neither folder. The recordings then go under the home folder, never under
  // whatever folder the program was started from: a meeting stored there would lose its folder
  // (and a recovery its checkpoints) at the next start from elsewhere.
  std::error_code ec;
  const fs::path home = fs::absolute(g_get_home_dir(), ec);
  return (ec ? fs::path(g_get_home_dir()) : home) / "brisel-recordings";
}

// Has no error result: the caller gets usable preferences in every case, and the log tells which
// fallback was taken.
RecordingPreferences load_recording_preferences(shell::AppHandle& app) {
  auto finish = [](RecordingPreferences p) {
    brisel_core::log::info(kTarget, "Loaded recording preferences: save_folder={}, auto_save={}, format={}, mic={}, system={}",
                           quoted(p.save_folder), p.auto_save, p.file_format, shown(p.preferred_mic_device), shown(p.preferred_system_device));
    return p;
  };
  auto store = open_store(app);
  if (!store) {
    brisel_core::log::warn(kTarget, "Failed to access store: {}, using defaults", store.error());
    return RecordingPreferences::defaults();
  }
  const auto stored = (*store)->get(kKey);
  if (!stored) {
    brisel_core::log::info(kTarget, "No stored preferences found, using defaults");
    return finish(RecordingPreferences::defaults());
  }
  RecordingPreferences p;
  // The throws from from_json end up here. The store is told of the damaged value before defaults
  // are returned, because a later save would write over the same key.
  try {
    p = stored->get<RecordingPreferences>();
  } catch (const nlohmann::json::exception& e) {
    (*store)->keep_damaged(std::string("the recording preferences do not read: ") + e.what());
    brisel_core::log::warn(kTarget, "Failed to deserialize preferences: {}, using defaults", e.what());
    return finish(RecordingPreferences::defaults());
  }
  brisel_core::log::info(kTarget, "Loaded recording preferences from store");
  // The running program's back end wins over whatever the file says.
  p.system_audio_backend = std::string(backend::identifier(backend::BACKEND_CONFIG().get()));
  return finish(std::move(p));
}

// Stores `p` as given, without normalising or checking the folder. A caller that takes a folder
// from the user has to do both first, as set_recording_preferences does.
std::expected<void, std::string> save_recording_preferences(shell::AppHandle& app, const RecordingPreferences& p) {
  brisel_core::log::info(kTarget, "Saving recording preferences: save_folder={}, auto_save={}, format={}, mic={}, system={}",
                         quoted(p.save_folder), p.auto_save, p.file_format, shown(p.preferred_mic_device), shown(p.preferred_system_device));
  auto store = open_store(app);
  if (!store) return std::unexpected("Failed to access store: " + store.error());
  nlohmann::json value;
  try {
    value = p;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("Failed to serialize preferences: ") + e.what());
  }
  if (auto saved = (*store)->set(kKey, std::move(value)); !saved) return std::unexpected("Failed to save store to disk: " + saved.error());
  brisel_core::log::info(kTarget, "Successfully persisted recording preferences to disk");
  return {};
}

std::expected<void, std::string> check_recordings_folder(shell::AppHandle& app, const fs::path& folder) {
  std::error_code ec;
  // Links are resolved in the part of the path that exists and the rest is kept as written, so a
  // folder that has not been made yet can be checked as well.
  const fs::path resolved = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return std::unexpected("the recordings folder " + quoted(folder) + " cannot be resolved: " + ec.message());
  // Compared after resolving, so "/tmp/.." is refused just as "/" is.
  if (resolved == resolved.root_path()) return std::unexpected(std::string("the recordings folder cannot be the root folder"));
  if (auto data = app.app_data_dir()) {
    const fs::path data_folder = fs::weakly_canonical(*data, ec);
    // Refused when the recordings folder is the data folder or one above it. With data in
    // /home/user/.local/share/app, the folder /home/user is refused, but one below the data folder
    // passes. Both sides are resolved, so a link to such a folder is caught too.
    if (!ec && (data_folder == resolved || brisel_core::text::is_strictly_inside(data_folder, resolved))) {
      return std::unexpected("the recordings folder cannot hold Brisel's data folder " + quoted(data_folder));
    }
  }
  return {};
}

std::expected<void, std::string> ensure_recordings_directory(const RecordingPreferences& p) {
  std::error_code ec;
  // Anything at the path, a file or a dangling link included, counts as there.
  if (fs::exists(fs::symlink_status(p.save_folder, ec))) return {};
  // Missing parents are made as well. A path that could not be examined above counts as absent and
  // gets this far, so its error is reported from here.
  fs::create_directories(p.save_folder, ec);
  if (ec) return std::unexpected(ec.message());
  brisel_core::log::info(kTarget, "Created recordings directory: {}", quoted(p.save_folder));
  return {};
}

// The handlers sit in the unnamed namespace and are reached from outside through this table. The
// trailing string names the argument a caller passes; the app handle is not named.
void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("get_recording_preferences", Mode::Async, Area::Recording, get_recording_preferences));
  table.add(ipc::command("set_recording_preferences", Mode::Async, Area::Recording, set_recording_preferences, "preferences"));
  table.add(ipc::command("select_recording_folder", Mode::Async, Area::Recording, select_recording_folder));
  table.add(ipc::command("open_recordings_folder", Mode::Async, Area::Recording, open_recordings_folder));
  table.add(ipc::command("get_default_recordings_folder_path", Mode::Async, Area::Recording, get_default_recordings_folder_path));
  table.add(ipc::command("get_available_audio_backends", Mode::Async, Area::Recording, get_available_audio_backends));
  table.add(ipc::command("get_audio_backend_info", Mode::Async, Area::Recording, get_audio_backend_info));
  table.add(ipc::command("get_current_audio_backend", Mode::Async, Area::Recording, get_current_audio_backend));
  // The argument is called "backend" here although the handler's parameter is `name`; the string
  // is the one that callers depend on.
  table.add(ipc::command("set_audio_backend", Mode::Async, Area::Recording, set_audio_backend, "backend"));
}

}  // namespace app_lib::audio::recording_preferences
