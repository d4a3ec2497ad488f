#include "privacy/after_removal.h"

#include "export/export.h"
#include "log/log.h"
#include "platform/desktop_banner.h"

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
  // A written-up notification still on screen shows the old title.
  platform::desktop_banner::close_shown(removal.meeting_ids, removal.everything);
  return left;
}

}  // namespace app_lib::privacy::after_removal
