// The onboarding walk-through's status in the store file "onboarding-status.json" (key "status"),
// and the commands the pages read, save, reset and complete it with. Other areas read only
// `completed`, through load_onboarding_status.
#pragma once

#include <expected>
#include <string>

#include "ipc/command_table.h"
#include "onboarding/status.h"
#include "shell/app_handle.h"

namespace app_lib::onboarding {

using brisel_core::onboarding::OnboardingStatus;

// The stored status; the default (not completed, step 1, stamped now) when the store cannot be
// opened, holds none, or holds one that does not read. Never writes.
OnboardingStatus load_onboarding_status(shell::AppHandle& app);

// Stores `status` stamped with the current time (the caller's "last_updated" is dropped).
std::expected<void, std::string> save_onboarding_status(shell::AppHandle& app, const OnboardingStatus& status);

// Removes the stored status; the file stays as an empty store.
std::expected<void, std::string> reset_onboarding_status(shell::AppHandle& app);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::onboarding
