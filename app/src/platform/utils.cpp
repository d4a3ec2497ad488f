#include "platform/utils.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include "platform/process.h"

namespace app_lib::utils {
namespace {

// The page of the settings a pane asks about; the desktop has no separate gate for any of them.
enum class Page { Start, Sound, Accounts, Keyboard };

Page page_of(std::string_view pane) {
  if (pane == "Privacy_Microphone" || pane == "Privacy_AudioCapture") return Page::Sound;
  if (pane == "Privacy_Calendars") return Page::Accounts;
  if (pane == "Privacy_ListenEvent") return Page::Keyboard;
  return Page::Start;
}

// A settings program: the desktops it is part of (as XDG_CURRENT_DESKTOP names them; none: a
// program of no desktop), whether it also runs on other desktops (GNOME's refuses to), and its
// arguments for each page it has. A sound mixer has the sound page only.
struct Program {
  std::string_view name;
  std::array<std::string_view, 2> desktops;
  bool runs_elsewhere;
  std::optional<std::vector<std::string>> (*arguments)(Page);
};

using Args = std::optional<std::vector<std::string>>;

Args gnome_pages(Page page) {
  switch (page) {
    case Page::Sound: return std::vector<std::string>{"sound"};
    case Page::Accounts: return std::vector<std::string>{"online-accounts"};
    case Page::Keyboard: return std::vector<std::string>{"keyboard"};
    case Page::Start: return std::vector<std::string>{};
  }
  return std::nullopt;
}
Args cinnamon_pages(Page page) {
  if (page == Page::Sound) return std::vector<std::string>{"sound"};
  if (page == Page::Keyboard) return std::vector<std::string>{"keyboard"};
  return std::vector<std::string>{};
}
Args plasma_pages(Page page) {
  if (page == Page::Sound) return std::vector<std::string>{"kcm_pulseaudio"};
  return std::vector<std::string>{};
}
Args sound_only(Page page) { return page == Page::Sound ? Args(std::vector<std::string>{}) : std::nullopt; }
Args all_but_sound(Page page) { return page == Page::Sound ? std::nullopt : Args(std::vector<std::string>{}); }

// In the order they are preferred on their own desktop. Xfce and LXQt ship no sound page in their
// settings: their panels open a mixer, pavucontrol or pavucontrol-qt.
constexpr Program kPrograms[] = {
    {"gnome-control-center", {"GNOME", "Unity"}, false, gnome_pages},
    {"budgie-control-center", {"Budgie", ""}, false, gnome_pages},
    {"systemsettings", {"KDE", ""}, true, plasma_pages},
    {"cinnamon-settings", {"X-Cinnamon", "Cinnamon"}, false, cinnamon_pages},
    {"mate-volume-control", {"MATE", ""}, true, sound_only},
    {"mate-control-center", {"MATE", ""}, true, all_but_sound},
    {"pavucontrol-qt", {"LXQt", ""}, true, sound_only},
    {"lxqt-config", {"LXQt", ""}, true, all_but_sound},
    {"xfce4-settings-manager", {"XFCE", ""}, true, all_but_sound},
    // The sound server's own mixer, at home on every desktop.
    {"pavucontrol", {"", ""}, true, sound_only},
};

bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

bool of_desktop(const Program& p, std::string_view desktop) {
  return std::any_of(p.desktops.begin(), p.desktops.end(), [&](std::string_view mine) { return !mine.empty() && same_name(mine, desktop); });
}

bool on_desktop(const Program& p, const std::vector<std::string>& desktops) {
  return std::any_of(desktops.begin(), desktops.end(), [&](const std::string& d) { return of_desktop(p, d); });
}

bool of_no_desktop(const Program& p) { return p.desktops[0].empty(); }

}  // namespace

std::vector<std::string> current_desktops() {
  std::vector<std::string> names;
  const char* value = std::getenv("XDG_CURRENT_DESKTOP");
  std::string_view rest = value ? value : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    if (const std::string_view name = rest.substr(0, colon); !name.empty()) names.emplace_back(name);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return names;
}

std::optional<std::vector<std::string>> settings_command(std::string_view pane, const std::vector<std::string>& desktops,
                                                         const std::function<bool(std::string_view)>& available) {
  const Page page = page_of(pane);
  auto command_of = [&](const Program& program) -> Args {
    auto arguments = program.arguments(page);
    if (!arguments || !available(program.name)) return std::nullopt;
    std::vector<std::string> command{std::string(program.name)};
    command.insert(command.end(), arguments->begin(), arguments->end());
    return command;
  };
  // The running desktop's own first (the first named in XDG_CURRENT_DESKTOP before the next), then
  // a program of no desktop, then another desktop's that runs anywhere.
  for (const auto& desktop : desktops) {
    for (const Program& program : kPrograms) {
      if (!of_desktop(program, desktop)) continue;
      if (auto command = command_of(program)) return command;
    }
  }
  for (const Program& program : kPrograms) {
    if (!of_no_desktop(program)) continue;
    if (auto command = command_of(program)) return command;
  }
  for (const Program& program : kPrograms) {
    if (!program.runs_elsewhere || of_no_desktop(program) || on_desktop(program, desktops)) continue;
    if (auto command = command_of(program)) return command;
  }
  return std::nullopt;
}

std::expected<void, std::string> open_system_settings(std::string_view pane) {
  auto command = settings_command(pane, current_desktops(), platform::process::on_path);
  if (!command) {
    if (page_of(pane) == Page::Sound) return std::unexpected(std::string(kNoSoundSettings));
    return std::unexpected(std::string("Failed to open system settings: no settings program was found"));
  }
  if (auto started = platform::process::spawn_detached(*command); !started) {
    return std::unexpected("Failed to open system settings: " + started.error());
  }
  return {};
}

}  // namespace app_lib::utils
