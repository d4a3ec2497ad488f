// Who has a key first in a window with a page: the page. The window's accelerators (the menu's
// shortcuts) fire only for a key the page passed on (did not use), and never while a text field
// of the page has the focus: Ctrl+H typed into the search field stays the field's.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace app_lib::shell::page_keys {

// Makes the page of `view` report whether its focused element is a text field (a script added
// to every page of its content manager, at document start, and a message handler); main thread.
void watch(WebKitWebView* view, WebKitUserContentManager* content);

// Whether the page of `view` said, at the last key or focus change, that a text field has the focus.
bool text_field_has_focus(WebKitWebView* view);

// Gives the focused page every key of `window` first; the window's accelerators and mnemonics
// act on a key the page passed on, unless a text field of the page has the focus. Main thread.
void give_the_page_keys_first(GtkWindow* window);

}  // namespace app_lib::shell::page_keys
