#include "privacy/after_removal.h"

#include "audio/import/import_inbox.h"
#include "export/export.h"
#include "log/log.h"
#include "platform/desktop_banner.h"
#include "settings/privacy/matching.h"
#include "shell/desktop.h"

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
  // A Copy of the pages (a write-up, a line) or a selection in the web view that the program
  // still serves to whoever pastes.
  if (needle && app.desktop()->clear_own_clipboard_if(names)) brisel_core::log::info(kTarget, "The clipboard the program held is emptied");
  // A written-up notification still on screen shows the old title.
  platform::desktop_banner::close_shown(removal.meeting_ids, removal.everything);
  return left;
}

}  // namespace app_lib::privacy::after_removal
