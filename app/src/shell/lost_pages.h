// A window whose pages' web process ends (killed for memory, a crash of the web engine) would stand
// frozen on its last frame, answering nothing, while a meeting may be recording behind it. The
// shell logs why it ended and loads the pages again, which come back to what is running. When
// they end again within a minute of that, they are not loaded in a loop: for the main window, a
// window of the toolkit's own says that the pages could not be shown and offers to stop and save
// the recording (then the pages are tried once more, to show the saved meeting) or to quit;
// without a recording, to try again or to quit. Another window (the dictation bar) is tried again
// a minute later.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "shell/app_handle.h"

typedef struct _WebKitWebView WebKitWebView;

namespace app_lib::shell {

// What the window asks of the rest of the program.
struct LostPagesHooks {
  // Whether a meeting is recording now.
  std::function<bool(AppHandle&)> recording;
  // Stops the recording and keeps its meeting; on the blocking pool, returns once it is done.
  std::function<void(AppHandle&)> stop_and_save;
};

// "The web process crashed", "The web process exceeded its memory limit", ...
std::string termination_reason_text(int reason);

class LostPages {
 public:
  // A second end within this long of loading the pages again is not answered with another load.
  static constexpr std::chrono::seconds kAgainWithin{60};

  LostPages(AppHandle& app, LostPagesHooks hooks) : app_(app), hooks_(std::move(hooks)) {}

  // The pages of the window `label` ended (WebKit's "web-process-terminated"); main thread only.
  void ended(WebKitWebView* view, const std::string& label, int reason);
  // The user's answer in the window that says so; main thread only.
  void answered(WebKitWebView* view, const std::string& label, int response);

 private:
  void load_again(WebKitWebView* view, const std::string& label);
  void load_later(WebKitWebView* view, const std::string& label);
  void ask(WebKitWebView* view, const std::string& label);

  AppHandle& app_;
  LostPagesHooks hooks_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> loaded_again_at_;
};

}  // namespace app_lib::shell
