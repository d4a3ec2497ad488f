// The live transcription worker as recording tests replace it: the speech segments are taken and
// dropped, and the task ends when their channel closes.
#pragma once

#include <future>
#include <memory>

#include "audio/recording/recording_state.h"
#include "shell/app_handle.h"

namespace app_lib::test_support {

inline std::future<void> drop_speech_segments(shell::AppHandle& app, audio::recording_state::AudioReceiver receiver) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  app.runtime().spawn_blocking([receiver = std::move(receiver), done]() mutable {
    while (receiver.recv()) {
    }
    done->set_value();
  });
  return future;
}

}  // namespace app_lib::test_support
