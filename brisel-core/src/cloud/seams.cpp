#include "cloud/seams.h"

#include <mutex>
#include <shared_mutex>

#include "sync/process_state.h"

namespace brisel_core::cloud::seams {
namespace {

constexpr const char* kDefaultVersion = "0.1.0";

// One value behind its own lock; readers share it, a fill takes it alone only for the swap.
template <typename T>
class Slot {
 public:
  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::unique_lock lock(mutex_);
    std::swap(value_, value);
    // The old value is released after the lock, so its destructor never runs under it.
    lock.unlock();
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

Slot<std::optional<std::string>> version_slot;
Slot<std::shared_ptr<const LanguageSource>> language_slot;
// The three slots below have no setter: this system installs nothing in them.
Slot<std::shared_ptr<PushTokenProvider>> push_slot;
Slot<std::shared_ptr<client::UploadTransport>> transport_slot;
Slot<std::shared_ptr<BackgroundUploads>> uploads_slot;

// The version is set once at start-up; a test that sets it is told when it leaves it changed.
const bool kVersionEnrolled = process_state::enrol({
    .name = "the cloud client version",
    .read = [] {
      const auto v = version_slot.get();
      return v ? "\"" + *v + "\"" : std::string("(none stored)");
    },
    .save = [] { return [v = version_slot.get()] { version_slot.set(v); }; },
});

}  // namespace

void set_client_version(std::string version) { version_slot.set(std::move(version)); }

std::string client_version() { return version_slot.get().value_or(kDefaultVersion); }

void set_language_preference(LanguageSource source) {
  language_slot.set(std::make_shared<const LanguageSource>(std::move(source)));
}

std::optional<std::string> language_preference() {
  auto source = language_slot.get();
  if (!source || !*source) return std::nullopt;
  return (*source)();
}

std::optional<std::string> push_token() {
  auto provider = push_slot.get();
  if (!provider) return std::nullopt;
  return provider->push_token();
}

std::shared_ptr<client::UploadTransport> upload_transport() { return transport_slot.get(); }

std::shared_ptr<BackgroundUploads> background_uploads() { return uploads_slot.get(); }

}  // namespace brisel_core::cloud::seams
