// The paste at the cursor on a real X display: GTK's clipboard served by a main loop of its own,
// XTest keys typed into a focused GTK entry.

#include "dictation/text_insert.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstring>
#include <future>
#include <thread>

#include "dictation/xtest_keys.h"
#include "gtk_desktop.h"
#include "support/command_harness.h"
#include "support/eventually.h"

namespace {
namespace text_insert_gui_test {

using namespace app_lib;
using namespace std::chrono_literals;
namespace ti = dictation::text_insert;

class TextInsertX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk.ok()) << "needs a display";
    gtk.lend_to(h.app());
    ASSERT_TRUE(gtk.focus_entry());
  }
  void TearDown() override { h.app().set_window_host(nullptr); }

  // The X11 desktop, its waits recorded.
  ti::Desktop desktop() {
    auto d = ti::desktop::x11_desktop(h.app());
    d.wait = [this](std::chrono::milliseconds span) {
      waits.push_back(span.count());
      std::this_thread::sleep_for(span);
    };
    return d;
  }
  // The entry takes the pasted text on its own loop, after the clipboard served it.
  bool entry_shows(const std::string& text) {
    return test_support::eventually([&] { return gtk.entry_text() == text; });
  }

  test_support::CommandHarness h{nullptr};
  test_support::GtkDesktop gtk;
  std::vector<long> waits;
};

TEST_F(TextInsertX11, TheTextLandsInTheFocusedEntryUnchangedAndTheEarlierTextIsBack) {
  const std::string text = "Grüße, café 👋 日本語";
  gtk.set_clipboard_text("earlier");
  ASSERT_TRUE(ti::insert_text_at_cursor(text, desktop()));
  EXPECT_TRUE(entry_shows(text));
  EXPECT_EQ(gtk.clipboard_text(), "earlier");
  EXPECT_EQ(waits, (std::vector<long>{50}));
}

TEST_F(TextInsertX11, AnImageOnTheClipboardIsReplacedNotRestored) {
  gtk.set_clipboard_image();
  ASSERT_TRUE(ti::insert_text_at_cursor("dictated", desktop()));
  EXPECT_TRUE(entry_shows("dictated"));
  EXPECT_EQ(gtk.clipboard_text(), "dictated");
}

TEST_F(TextInsertX11, EmptyTextLeavesTheClipboard) {
  gtk.set_clipboard_text("earlier");
  ASSERT_TRUE(ti::desktop::insert_text_at_cursor(h.app(), ""));
  EXPECT_EQ(gtk.clipboard_text(), "earlier");
  EXPECT_EQ(gtk.entry_text(), "");
}

// The real clipboard keeps the words of a paste whose keys failed, for the user to paste.
TEST_F(TextInsertX11, AFailingKeyStepLeavesTheWordsOnTheClipboard) {
  struct FailingV : ti::KeySimulator {
    std::expected<void, std::string> hold_for(std::uint32_t) override { return {}; }
    std::expected<void, std::string> press_modifier() override { return {}; }
    std::expected<void, std::string> click_v() override { return std::unexpected(std::string("key refused")); }
    std::expected<void, std::string> release_modifier() override { return {}; }
  };
  gtk.set_clipboard_text("earlier");
  auto d = desktop();
  d.open_simulator = [] { return std::expected<std::unique_ptr<ti::KeySimulator>, std::string>(std::make_unique<FailingV>()); };
  EXPECT_EQ(ti::insert_text_at_cursor("kept", d),
            std::unexpected(ti::PasteFailure{"Failed to send 'v' key: key refused", ti::PasteFailure::Step::Keys, true}));
  EXPECT_EQ(waits, (std::vector<long>{50}));
  EXPECT_EQ(gtk.clipboard_text(), "kept");
  EXPECT_EQ(gtk.entry_text(), "");
}

// The real keys, with something done between the desktop's hold and the first key (`before_keys`)
// and after the last (`after_keys`).
struct KeysWithSteps final : ti::KeySimulator {
  std::unique_ptr<ti::KeySimulator> keys;
  std::function<void()> before_keys = [] {};
  std::function<void()> after_keys = [] {};
  std::expected<void, std::string> hold_for(std::uint32_t window) override { return keys->hold_for(window); }
  std::expected<void, std::string> press_modifier() override {
    before_keys();
    return keys->press_modifier();
  }
  std::expected<void, std::string> click_v() override { return keys->click_v(); }
  std::expected<void, std::string> release_modifier() override {
    auto r = keys->release_modifier();
    after_keys();
    return r;
  }
};

std::function<std::expected<std::unique_ptr<ti::KeySimulator>, std::string>()> real_keys_with(std::function<void()> before_keys,
                                                                                               std::function<void()> after_keys) {
  return [=]() -> std::expected<std::unique_ptr<ti::KeySimulator>, std::string> {
    auto keys = ti::desktop::open_xtest_keys();
    if (!keys) return std::unexpected(keys.error());
    auto out = std::make_unique<KeysWithSteps>();
    out->keys = std::move(*keys);
    out->before_keys = before_keys;
    out->after_keys = after_keys;
    return std::unique_ptr<ti::KeySimulator>(std::move(out));
  };
}

// Another program that asks for the keyboard once the paste's keys are on their way (a menu or a
// lock screen opening) gets it only after the last of them: the keys reach the entry that was
// checked, and none reach the grabbing program.
TEST_F(TextInsertX11, AKeyboardGrabAskedForWhileTheKeysAreTypedComesAfterThem) {
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> grabber(xcb_connect(nullptr, nullptr), &xcb_disconnect);
  ASSERT_FALSE(xcb_connection_has_error(grabber.get()));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(grabber.get())).data->root;
  std::optional<xcb_grab_keyboard_cookie_t> asked;
  gtk.set_clipboard_text("earlier");
  auto d = desktop();
  d.open_simulator = real_keys_with(
      [&] {
        asked = xcb_grab_keyboard(grabber.get(), 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        xcb_flush(grabber.get());
        // Time for the request to reach the server, which serves it at once unless the desktop is
        // held: too little makes this case pass without the hold, never fail with it.
        std::this_thread::sleep_for(50ms);
      },
      [] {});
  EXPECT_TRUE(ti::insert_text_at_cursor("typed words", d));
  EXPECT_TRUE(entry_shows("typed words"));
  ASSERT_TRUE(asked);
  std::unique_ptr<xcb_grab_keyboard_reply_t, decltype(&std::free)> grab(xcb_grab_keyboard_reply(grabber.get(), *asked, nullptr), &std::free);
  ASSERT_TRUE(grab);
  EXPECT_EQ(grab->status, XCB_GRAB_STATUS_SUCCESS);
  int keys_to_the_grabber = 0;
  while (auto* event = xcb_poll_for_event(grabber.get())) {
    const auto type = event->response_type & 0x7f;
    keys_to_the_grabber += type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE;
    std::free(event);
  }
  EXPECT_EQ(keys_to_the_grabber, 0);
  xcb_ungrab_keyboard(grabber.get(), XCB_CURRENT_TIME);
  std::free(xcb_get_input_focus_reply(grabber.get(), xcb_get_input_focus(grabber.get()), nullptr));
}

// An application busy when the keys come takes the words late: the earlier text comes back only
// after it took them, so it pastes the words, not the earlier text.
TEST_F(TextInsertX11, AnApplicationThatTakesTheWordsLatePastesThemNotTheEarlierText) {
  gtk.set_clipboard_text("earlier");
  auto d = desktop();
  d.open_simulator = real_keys_with([] {}, [this] { gtk.run_on_main([] { std::this_thread::sleep_for(400ms); }); });
  EXPECT_TRUE(ti::insert_text_at_cursor("late words", d));
  EXPECT_TRUE(entry_shows("late words"));
  EXPECT_EQ(gtk.clipboard_text(), "earlier");
}

// A Copy in the pages while the paste waits for the entry is another text: it stays on the clipboard,
// whichever of the two the entry took, and the earlier text never comes back over it.
TEST_F(TextInsertX11, ACopyInThePagesWhileThePasteWaitsIsKept) {
  gtk.set_clipboard_text("earlier");
  auto d = desktop();
  std::thread copier;
  d.open_simulator = real_keys_with([] {}, [&] {
    gtk.run_on_main([] { std::this_thread::sleep_for(400ms); });
    copier = std::thread([&] { (void)h.app().desktop()->put_on_clipboard("a copy in the pages"); });
  });
  (void)ti::insert_text_at_cursor("dictated words", d);
  copier.join();
  EXPECT_EQ(gtk.clipboard_text(), "a copy in the pages");
}

// A take by another program (a clipboard manager copying every new text) is not the take of the
// application the keys were typed into: only the program that made the window counts, this one's
// own take (answered without the server) included.
TEST_F(TextInsertX11, OnlyATakeByTheProgramOfTheWindowCounts) {
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> manager(xcb_connect(nullptr, nullptr), &xcb_disconnect);
  ASSERT_FALSE(xcb_connection_has_error(manager.get()));
  auto* c = manager.get();
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0,
                    nullptr);
  const auto atom = [c](const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr), &std::free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  };
  const auto focus = h.app().desktop()->keyboard_focus();
  ASSERT_TRUE(focus) << focus.error();

  const auto written = h.app().desktop()->put_on_clipboard("words");
  ASSERT_TRUE(written);
  xcb_convert_selection(c, window, atom("CLIPBOARD"), atom("UTF8_STRING"), atom("TAKEN_BY_THE_MANAGER"), XCB_CURRENT_TIME);
  xcb_flush(c);
  bool served = false;
  ASSERT_TRUE(test_support::eventually([&] {
    while (auto* event = xcb_poll_for_event(c)) {
      if ((event->response_type & 0x7f) == XCB_SELECTION_NOTIFY) served = reinterpret_cast<xcb_selection_notify_event_t*>(event)->property != XCB_ATOM_NONE;
      std::free(event);
      if (served) return true;
    }
    return false;
  }));
  const auto desktop = h.app().desktop();
  EXPECT_TRUE(desktop->wait_clipboard_taken_by(*written, window, 0, 0ms));
  EXPECT_FALSE(desktop->wait_clipboard_taken_by(*written, *focus, 0, 200ms));

  // The takes before the first `after` are not waited for: this program's own take counts only
  // when asked for from before it.
  const auto before = desktop->clipboard_takes_of(*written);
  EXPECT_EQ(before, 1u);
  EXPECT_EQ(gtk.clipboard_text(), "words");
  EXPECT_TRUE(desktop->wait_clipboard_taken_by(*written, *focus, before, 0ms));
  EXPECT_FALSE(desktop->wait_clipboard_taken_by(*written, *focus, before + 1, 0ms));
  EXPECT_TRUE(desktop->clipboard_holds(*written));

  // A later text of this program's own (a Copy in the pages) is another text: its take is not the
  // first's, and the first is no longer held.
  const auto copied = desktop->put_on_clipboard("a copy in the pages");
  ASSERT_TRUE(copied);
  EXPECT_EQ(gtk.clipboard_text(), "a copy in the pages");
  EXPECT_EQ(desktop->clipboard_takes_of(*written), before + 1);
  EXPECT_FALSE(desktop->clipboard_holds(*written));
  EXPECT_FALSE(desktop->wait_clipboard_taken_by(*written, *focus, before + 1, 200ms));
  EXPECT_TRUE(desktop->clipboard_holds(*copied));
  gtk.set_clipboard_text("another program's text");
  EXPECT_FALSE(desktop->clipboard_holds(*copied));
}

TEST(TextInsertWithoutDisplay, TheClipboardCannotBeOpened) {
  test_support::CommandHarness h{nullptr};
  EXPECT_EQ(ti::desktop::insert_text_at_cursor(h.app(), "hi"),
            std::unexpected(ti::PasteFailure{"Failed to access clipboard: no display", ti::PasteFailure::Step::Clipboard, false}));
}

}  // namespace text_insert_gui_test
}  // namespace
