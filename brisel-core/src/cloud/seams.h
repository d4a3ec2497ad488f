// The process-wide slots through which the cloud client reaches what only the running application
// can give. Each slot starts empty, has its own reader-writer lock, and answers a default while
// empty; a read never fails.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brisel_core::cloud::client {
class UploadTransport;
}

namespace brisel_core::cloud::seams {

// Gives the device's push token, or nothing.
class PushTokenProvider {
 public:
  virtual ~PushTokenProvider() = default;
  virtual std::optional<std::string> push_token() = 0;
};

// A platform service that uploads recordings in the background. Nothing in this system provides
// one; its slot stays empty and the steps that would use it are skipped.
class BackgroundUploads;

// Replaces the client version that the client header carries. The empty text is stored as given.
void set_client_version(std::string version);
// The stored client version, or "0.1.0" while none is stored.
std::string client_version();

using LanguageSource = std::function<std::optional<std::string>()>;
// Replaces the function asked for the transcription language of a job that brings none.
void set_language_preference(LanguageSource source);
// The language source's answer, or nothing while no source is installed.
std::optional<std::string> language_preference();

// The installed push token provider's answer; no provider is ever installed, so nothing.
std::optional<std::string> push_token();
// The installed upload transport, or null: the standard one is used then.
std::shared_ptr<client::UploadTransport> upload_transport();
// The installed background-upload service, or null: its steps are skipped then.
std::shared_ptr<BackgroundUploads> background_uploads();

}  // namespace brisel_core::cloud::seams
