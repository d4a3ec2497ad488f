// The GUI test program starts and runs the toolkit on its toolkit thread only. GTK and WebKit keep
// the first thread that ran them as their main thread, so a case that ran the toolkit's loop on its
// own thread after a web view lived on the toolkit thread would abort the program, in some orders
// of the cases and not in others. Here the calls that start the toolkit or run its loop are the
// program's own (they hand on to GTK's): made on any other thread, they fail the case that made
// them, in every order, and do nothing.
#include <dlfcn.h>
#include <cstdlib>
#include <gtk/gtk.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/toolkit_thread.h"

namespace toolkit_thread_gui_test {
namespace {

template <typename F>
F* gtk_own(const char* name) {
  auto* found = reinterpret_cast<F*>(dlsym(RTLD_NEXT, name));
  if (!found) std::abort();
  return found;
}

bool on_the_toolkit_thread(const char* call) {
  if (app_lib::test_support::ToolkitThread::get().here()) return true;
  ADD_FAILURE() << call << " ran on a thread other than the toolkit thread, which GTK and WebKit keep as their main thread "
                << "once they ran there: a case does its toolkit work in test_support::ToolkitThread::get().run(...)";
  return false;
}

}  // namespace
}  // namespace toolkit_thread_gui_test

extern "C" {

gboolean gtk_init_check(int* argc, char*** argv) {
  static auto* const gtk = toolkit_thread_gui_test::gtk_own<gboolean(int*, char***)>("gtk_init_check");
  return toolkit_thread_gui_test::on_the_toolkit_thread("gtk_init_check") && gtk(argc, argv);
}

void gtk_init(int* argc, char*** argv) {
  static auto* const gtk = toolkit_thread_gui_test::gtk_own<void(int*, char***)>("gtk_init");
  if (toolkit_thread_gui_test::on_the_toolkit_thread("gtk_init")) gtk(argc, argv);
}

void gtk_main() {
  static auto* const gtk = toolkit_thread_gui_test::gtk_own<void()>("gtk_main");
  if (toolkit_thread_gui_test::on_the_toolkit_thread("gtk_main")) gtk();
}

// Refused, each answers as a loop with nothing to do that was asked to end.
gboolean gtk_events_pending() {
  static auto* const gtk = toolkit_thread_gui_test::gtk_own<gboolean()>("gtk_events_pending");
  return toolkit_thread_gui_test::on_the_toolkit_thread("gtk_events_pending") ? gtk() : FALSE;
}

gboolean gtk_main_iteration() {
  static auto* const gtk = toolkit_thread_gui_test::gtk_own<gboolean()>("gtk_main_iteration");
  return toolkit_thread_gui_test::on_the_toolkit_thread("gtk_main_iteration") ? gtk() : TRUE;
}

gboolean gtk_main_iteration_do(gboolean blocking) {
  static auto* const gtk = toolkit_thread_gui_test::gtk_own<gboolean(gboolean)>("gtk_main_iteration_do");
  return toolkit_thread_gui_test::on_the_toolkit_thread("gtk_main_iteration_do") ? gtk(blocking) : TRUE;
}

}  // extern "C"

namespace toolkit_thread_gui_test {
namespace {

// The test's own thread is refused each call, and the toolkit is not started there; on the toolkit
// thread the same calls run.
TEST(ToolkitThread, TheToolkitRunOffItsThreadFailsTheCase) {
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(gtk_init_check(nullptr, nullptr)), "other than the toolkit thread");
  EXPECT_NONFATAL_FAILURE(gtk_init(nullptr, nullptr), "other than the toolkit thread");
  EXPECT_NONFATAL_FAILURE(gtk_main(), "other than the toolkit thread");
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(gtk_events_pending()), "other than the toolkit thread");
  EXPECT_NONFATAL_FAILURE(EXPECT_TRUE(gtk_main_iteration()), "other than the toolkit thread");
  EXPECT_NONFATAL_FAILURE(EXPECT_TRUE(gtk_main_iteration_do(FALSE)), "other than the toolkit thread");
  app_lib::test_support::ToolkitThread::get().run([] {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display";
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  });
}

}  // namespace
}  // namespace toolkit_thread_gui_test
