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
    XSync(display_, False);
    XCloseDisplay(display_);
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
};

}  // namespace

std::expected<std::unique_ptr<KeySimulator>, std::string> open_xtest_keys() { return XTestKeys::open(); }

}  // namespace app_lib::dictation::text_insert::desktop
