#include "llm/templates/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "llm/templates/builtin_texts.h"
#include "log/log.h"
#include "sync/process_state.h"
#include "text/unicode.h"

namespace brisel_core::llm::templates::loader {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "brisel_core::llm::templates::loader";
constexpr std::string_view kExtension = ".json";

// The shipped folder. Readers copy the path out and let go before touching a file; the listing holds
// the read lock while it lists the folder.
struct BundledDir {
  std::shared_mutex lock;
  std::optional<fs::path> folder;
};

BundledDir& BUNDLED_TEMPLATES_DIR() {
  static BundledDir slot;
  return slot;
}

std::optional<fs::path> bundled_folder() {
  auto& slot = BUNDLED_TEMPLATES_DIR();
  std::shared_lock lock(slot.lock);
  return slot.folder;
}

// Set by start-up from the program's resource folder, read by the template listing, which has no
// application at hand; a case that points it at a folder of its own is told when it leaves it so.
const bool kBundledEnrolled = process_state::enrol({
    .name = "the shipped templates folder",
    .read = [] {
      const auto v = bundled_folder();
      return v ? "\"" + v->string() + "\"" : std::string("(none)");
    },
    .save = [] {
      return [was = bundled_folder()] {
        auto& slot = BUNDLED_TEMPLATES_DIR();
        std::unique_lock lock(slot.lock);
        slot.folder = was;
      };
    },
});

// An id is a file name less ".json", so it names an entry directly in a folder as long as it holds
// no separator; a NUL would cut the name short on its way to the system. ".." and "." cannot
// escape either: the file name is then "...json" or "..json". Every id the listing makes passes.
bool names_a_file(std::string_view id) { return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos; }

// The whole file as text when it is a regular file that reads and holds UTF-8; else none. Opened
// without blocking, so a pipe or a device under a template's name cannot stall the caller.
std::optional<std::string> read_text_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct ::stat info {};
  std::optional<std::string> text;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    std::string content;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
      if (n < 0 && errno != EINTR) break;
      if (n > 0) content.append(buffer, static_cast<std::size_t>(n));
    }
    if (n == 0 && brisel_core::text::is_valid_utf8(content)) text = std::move(content);
  }
  ::close(fd);
  return text;
}

std::optional<std::string_view> builtin_text(std::string_view id) {
  for (const auto& builtin : builtin_texts::all()) {
    if (builtin.id == id) return builtin.json;
  }
  return std::nullopt;
}

// The id a folder entry lists as: its name without every trailing ".json"; none for other names.
std::optional<std::string> id_of_entry(const std::string& name) {
  if (!name.ends_with(kExtension) || !brisel_core::text::is_valid_utf8(name)) return std::nullopt;
  std::string_view id = name;
  while (id.ends_with(kExtension)) id.remove_suffix(kExtension.size());
  return std::string(id);
}

void add_ids_of_folder(const fs::path& folder, std::string_view warning, std::vector<std::string>& ids) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    log::warn(kTarget, "Failed to read {} templates directory: {}", warning, ec.message());
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto id = id_of_entry(it->path().filename().string());
    if (id && std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(std::move(*id));
  }
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

}  // namespace

void set_bundled_templates_dir(fs::path path) {
  log::info(kTarget, "Bundled templates directory set to: {}", path.string());
  auto& slot = BUNDLED_TEMPLATES_DIR();
  std::unique_lock lock(slot.lock);
  slot.folder = std::move(path);
}

std::optional<fs::path> bundled_templates_dir() { return bundled_folder(); }

std::optional<fs::path> custom_templates_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config && fs::path(config).is_absolute()) return fs::path(config) / "Brisel" / "templates";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home) / ".config" / "Brisel" / "templates";
}

std::expected<Template, std::string> get_template(std::string_view id) {
  if (names_a_file(id)) {
    const std::string file = std::string(id) + std::string(kExtension);
    for (const auto& folder : {custom_templates_dir(), bundled_templates_dir()}) {
      if (!folder) continue;
      if (auto text = read_text_file(*folder / file)) return validate_and_parse_template(*text);
    }
    if (auto text = builtin_text(id)) return validate_and_parse_template(*text);
  }
  return std::unexpected("Template '" + std::string(id) + "' not found. Available templates: " + joined(list_template_ids()));
}

std::vector<std::string> list_template_ids() {
  std::vector<std::string> ids;
  for (const auto& builtin : builtin_texts::all()) ids.emplace_back(builtin.id);
  {
    auto& slot = BUNDLED_TEMPLATES_DIR();
    std::shared_lock lock(slot.lock);
    if (slot.folder) add_ids_of_folder(*slot.folder, "bundled", ids);
  }
  if (auto custom = custom_templates_dir()) add_ids_of_folder(*custom, "custom", ids);
  std::stable_sort(ids.begin(), ids.end());
  return ids;
}

std::vector<TemplateListing> list_templates() {
  std::vector<TemplateListing> out;
  for (auto& id : list_template_ids()) {
    auto loaded = get_template(id);
    if (!loaded) {
      log::warn(kTarget, "Failed to load template '{}': {}", id, loaded.error());
      continue;
    }
    out.push_back({.id = std::move(id), .name = std::move(loaded->name), .description = std::move(loaded->description)});
  }
  return out;
}

std::expected<Template, std::string> validate_and_parse_template(std::string_view json_text) {
  auto read = types::read_template_json(json_text);
  if (!read) return std::unexpected("Failed to parse template JSON: " + read.error());
  if (auto valid = read->validate(); !valid) return std::unexpected(valid.error());
  return std::move(*read);
}

}  // namespace brisel_core::llm::templates::loader
