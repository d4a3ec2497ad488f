/*
 * Expands a compact list of command groups into a lookup table of plugin command keys, then
 * answers which grants let a given window call a given command. The constructor turns each group
 * into one key per command, holding one grant per window. The table is built once and only read
 * afterwards. A query tests the denials, then the exact key, then origin and window label; an
 * empty answer means the call is refused.
 */
#include "context/access_table.h"

#include <fnmatch.h>

#include <initializer_list>

namespace app_lib::context {
namespace {

// One row of the list: every command in it is granted to every window in it. The "event" row, with
// two windows and four commands, makes four keys of two grants each.
struct Group {
  std::string_view name;
  std::initializer_list<std::string_view> windows;
  std::initializer_list<std::string_view> commands;
};

// What the three capabilities ("main", "desktop-only" and "dictation-hud") resolve to.
const std::initializer_list<Group> kGroups = {
    {"app", {"main"},
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows", "version",
      "shell_version"}},
    {"autostart", {"main"}, {"disable", "enable", "is_enabled"}},
    {"dialog", {"main"}, {"message"}},
    {"event", {"main", "dictation-hud"}, {"emit", "emit_to", "listen", "unlisten"}},
    {"global-shortcut", {"main"}, {"register", "unregister", "unregister_all"}},
    {"menu", {"main"},
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend", "remove",
      "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
      "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
    {"notification", {"main"},
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
      "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types", "register_listener",
      "remove_active", "request_permission", "show"}},
    {"path", {"main"}, {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"process", {"main"}, {"exit", "restart"}},
    {"resources", {"main"}, {"close"}},
    {"store", {"main"},
     {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save", "set", "values"}},
    {"tray", {"main"},
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"main"}, {"check", "download", "download_and_install", "install"}},
    {"window", {"main"},
     {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
      "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
      "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
      "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_title",
      "start_dragging", "theme", "title"}},
    // The file-system grants resolve, but no file-system plugin is registered: such a call passes
    // this table and is then refused as a plugin that is not there.
    {"fs", {"main"},
     {"copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read", "read_dir", "read_file",
      "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "remove", "rename", "seek", "stat", "truncate",
      "unwatch", "watch", "write", "write_file", "write_text_file", "scope-app-index", "scope-app-recursive"}},
};

// A pattern without wildcards, such as "main", matches that exact label only. The label is copied
// because fnmatch needs a NUL-terminated string, which a view does not promise.
bool label_matches(const std::string& pattern, std::string_view label) {
  const std::string text(label);
  return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

}  // namespace

// Built on the first call, once even when several threads arrive together. The same object lives
// until the program ends, so the application context can keep a plain pointer to it.
const AccessAuthority& AccessAuthority::configured() {
  static const AccessAuthority authority;
  return authority;
}

AccessAuthority::AccessAuthority() {
  for (const Group& group : kGroups) {
    for (const std::string_view command : group.commands) {
      // The group name keeps equal command names apart: "plugin:menu|get" and "plugin:store|get"
      // are separate entries. Indexing creates a missing entry, and a pair listed twice would add
      // grants to the same one.
      auto& grants = allowed_["plugin:" + std::string(group.name) + "|" + std::string(command)];
      for (const std::string_view window : group.windows) grants.push_back(CommandGrant{true, std::string(window)});
    }
  }
}

std::vector<CommandGrant> AccessAuthority::resolve_access(std::string_view key, std::string_view window_label, bool local_origin) const {
  // A denial wins over any grant, whatever the window.
  if (denied_.contains(key)) return {};
  auto it = allowed_.find(key);
  if (it == allowed_.end()) return {};
  std::vector<CommandGrant> kept;
  for (const CommandGrant& grant : it->second) {
    // The constructor makes only local grants, so a page from another origin gets an empty answer
    // for every key.
    if (grant.local == local_origin && label_matches(grant.window_pattern, window_label)) kept.push_back(grant);
  }
  return kept;
}

std::string not_allowed_text(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

}  // namespace app_lib::context
