// The fixed identity of the desktop application and its main window.
#pragma once

#include <string_view>

namespace app_lib::context {

inline constexpr std::string_view kProductName = "brisel";
// The name the desktop shows: the main window's title, the menu's, the about box's.
inline constexpr std::string_view kDisplayName = "Brisel";
inline constexpr std::string_view kVersion = "0.4.3";
// Names the per-user data, cache and configuration folders, and the single-instance bus name.
inline constexpr std::string_view kIdentifier = "brisel.recorder.app";
// The origin the pages are served from.
inline constexpr std::string_view kPageScheme = "brisel";
inline constexpr std::string_view kPageOrigin = "brisel://localhost";

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  std::string_view page;
  int width, height;
  int min_width, min_height;
  bool resizable = true;
  // A see-through window and page (an RGBA visual where the screen has one).
  bool transparent = false;
  bool decorations = true;
  bool always_on_top = false;
  // Whether the window takes the keyboard focus when it is created or shown.
  bool focus = true;
  bool visible = true;
  bool skip_taskbar = false;
};

inline constexpr WindowConfig kMainWindow{
    .label = "main", .title = kDisplayName, .page = "index.html", .width = 1240, .height = 812,
    .min_width = 960, .min_height = 600};

// The dictation status window: a small floating panel that never takes the focus.
inline constexpr WindowConfig kDictationHudWindow{
    .label = "dictation-hud", .title = "Brisel Dictation", .page = "dictation-hud", .width = 195, .height = 362,
    .min_width = 195, .min_height = 362, .resizable = false, .transparent = true, .decorations = false,
    .always_on_top = true, .focus = false, .visible = false, .skip_taskbar = true};

}  // namespace app_lib::context
