/*
 * Checks that the container holds one object per type: a second registration fails and leaves the
 * first in place, until removal makes room again. The start-up registration, run twice on one
 * container, meets the same refusal.
 */
#include "shell/managed_state.h"

#include <gtest/gtest.h>

#include "startup/managed_states.h"

namespace {

using app_lib::shell::ManagedState;

struct Slot {
  int value = 0;
};

TEST(ManagedState, ATypeIsRegisteredOnceAndTheFirstStays) {
  ManagedState state;
  EXPECT_EQ(state.get<Slot>(), nullptr);
  ASSERT_TRUE(state.manage(std::make_shared<Slot>(Slot{1})));
  auto second = state.manage(std::make_shared<Slot>(Slot{2}));
  ASSERT_FALSE(second);
  // The text holds the compiler's spelling of an unnamed namespace, so moving or renaming the type
  // changes it.
  EXPECT_EQ(second.error(), "state (anonymous namespace)::Slot is already managed");
  EXPECT_EQ(state.get<Slot>()->value, 1);
  EXPECT_TRUE(state.unmanage<Slot>());
  EXPECT_TRUE(state.manage(std::make_shared<Slot>(Slot{3})));
}

TEST(ManagedState, TheStartUpObjectsRegisterOnceEach) {
  ManagedState state;
  ASSERT_TRUE(app_lib::register_managed_states(state));
  auto again = app_lib::register_managed_states(state);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("is already managed"), std::string::npos);
}

}  // namespace
