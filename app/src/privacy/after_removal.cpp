#include "privacy/after_removal.h"

#include <algorithm>

#include "audio/import/import_inbox.h"
#include "audio/recording/followed_record.h"
#include "audio/recording/recording_extras.h"
#include "export/export.h"
#include "log/log.h"
#include "platform/desktop_banner.h"
#include "settings/privacy/matching.h"
#include "shell/desktop.h"
#include "text/path_text.h"

namespace app_lib::privacy::after_removal {

namespace {
constexpr std::string_view kTarget = "app_lib::privacy::after_removal";
}  // namespace

std::uint64_t clear(shell::AppHandle& app, const Removal& removal) {
  std::uint64_t left = 0;
  // The program's temporary copies of exports; which meeting each was is not kept, so all go.
  if (const auto staged = export_::clear_staged_exports(app); staged > 0) {
    brisel_core::log::warn(kTarget, "{} staged export(s) could not be removed", staged);
    left += staged;
  }
  namespace matching = brisel_core::settings::privacy::matching;
  const auto needle = removal.name ? matching::Needle::create(*removal.name) : std::nullopt;
  auto names = [&needle](std::string_view text) { return matching::contains(text, *needle); };
  // A file handed to the program waits in the import inbox under its own name, with its sound.
  if (removal.everything) {
    left += import_inbox::remove_copies(app);
  } else if (needle) {
    left += import_inbox::remove_copies(app, names);
  }
  // Where a recording's folder went names the folder, after the meeting's title: the entries of
  // the meetings acted on, and every one naming the person, go (all of them with everything).
  if (const auto data = app.app_data_dir()) {
    namespace followed = audio::followed_record;
    const auto dropped = followed::drop(*data, [&](const followed::Entry& entry) {
      if (removal.everything) return true;
      for (const auto& folder : removal.folders) {
        if (const auto path = brisel_core::text::path_from_text(folder); path && followed::names(entry, *path)) return true;
      }
      if (!needle) return false;
      if (names(entry.folder.native())) return true;
      return std::any_of(entry.names.begin(), entry.names.end(), [&](const auto& name) { return names(name.native()); });
    });
    if (!dropped) {
      brisel_core::log::warn(kTarget, "Where a recording's folder went is still recorded: {}", dropped.error());
      ++left;
    }
  }
  // The calendar event the pages chose for the next recording: its save would store her among the
  // attendees of a meeting the removal never saw.
  if (audio::recording_extras::drop_calendar_event_if(app, [&](const audio::recording_extras::CalendarEventLink& link) {
        if (removal.everything) return true;
        if (!needle) return false;
        auto scrubbed = link;
        return matching::scrub_value(scrubbed, *needle) > 0;
      })) {
    brisel_core::log::info(kTarget, "The calendar event carried for the next recording is dropped");
  }
  // A Copy of the pages (a write-up, a line) or a selection in the web view that the program
  // still serves to whoever pastes.
  if (needle && app.desktop()->clear_own_clipboard_if(names)) brisel_core::log::info(kTarget, "The clipboard the program held is emptied");
  // A written-up notification still on screen shows the old title.
  platform::desktop_banner::close_shown(removal.meeting_ids, removal.everything);
  return left;
}

}  // namespace app_lib::privacy::after_removal
