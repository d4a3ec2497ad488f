#include "dictation/xtest_keys.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

namespace app_lib::dictation::text_insert::desktop {
namespace {

// Keys through the XTest extension, on a display connection of its own.
class XTestKeys final : public KeySimulator {
 public:
  static std::expected<std::unique_ptr<KeySimulator>, std::string> open() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::unexpected(std::string("cannot open the X display"));
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
      XCloseDisplay(display);
      return std::unexpected(std::string("the X server has no XTest extension"));
    }
    return std::unique_ptr<KeySimulator>(new XTestKeys(display));
  }
  ~XTestKeys() override {
    if (holding_) (void)send(control_, false);
    if (holds_server_) XUngrabServer(display_);
    XSync(display_, False);
    XCloseDisplay(display_);
  }

  // The server grab makes the check and the keys one step: while this connection holds it, no
  // other client's request is served (a keyboard grab, a focus change, a window unmapped), yet the
  // keys typed through it are routed at once, by the focus and grabs as checked. Closing the
  // connection (or the process ending) lets it go.
  std::expected<void, std::string> hold_for(std::uint32_t window) override {
    XGrabServer(display_);
    holds_server_ = true;
    auto fails = [this](std::string why) -> std::expected<void, std::string> {
      XUngrabServer(display_);
      XSync(display_, False);
      holds_server_ = false;
      return std::unexpected(std::move(why));
    };
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    if (focus != static_cast<Window>(window)) return fails("the keyboard focus moved to another window before the keys were typed");
    // The server answers only a grab of one's own: one tried on the root and let go at once tells
    // whether another program holds the keyboard (an open menu, a launcher, a lock screen).
    if (XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess) {
      return fails("another program holds the keyboard (an open menu or a lock screen), so no window takes the keys");
    }
    XUngrabKeyboard(display_, CurrentTime);
    XSync(display_, False);
    return {};
  }

  std::expected<void, std::string> press_modifier() override {
    auto r = send(control_, true);
    if (r) holding_ = true;
    return r;
  }
  std::expected<void, std::string> click_v() override {
    if (auto r = send(v_, true); !r) return r;
    return send(v_, false);
  }
  std::expected<void, std::string> release_modifier() override {
    auto r = send(control_, false);
    if (r) holding_ = false;
    return r;
  }

 private:
  explicit XTestKeys(Display* display)
      : display_(display), control_(XKeysymToKeycode(display, XK_Control_L)), v_(XKeysymToKeycode(display, XK_v)) {}

  std::expected<void, std::string> send(KeyCode code, bool press) {
    if (code == 0) return std::unexpected(std::string("the keyboard map has no such key"));
    if (!XTestFakeKeyEvent(display_, code, press ? True : False, CurrentTime)) return std::unexpected(std::string("XTest refused the key event"));
    XSync(display_, False);
    return {};
  }

  Display* display_;
  KeyCode control_;
  KeyCode v_;
  bool holding_ = false;
  bool holds_server_ = false;
};

}  // namespace

std::expected<std::unique_ptr<KeySimulator>, std::string> open_xtest_keys() { return XTestKeys::open(); }

}  // namespace app_lib::dictation::text_insert::desktop
