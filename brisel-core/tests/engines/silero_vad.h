// The Silero VAD v5 model run with Brisel's own ONNX Runtime, for the engine tests.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace brisel_core::test_support {

class SileroVad {
public:
  // New audio per call, at 16 kHz.
  static constexpr size_t kWindow = 512;

  // Loads the model; throws Ort::Exception when it cannot.
  explicit SileroVad(const char *model_path)
      : env_(ORT_LOGGING_LEVEL_WARNING, "brisel-test"), session_(env_, model_path, options()) {}

  // Returns the probability that the window holds speech, and carries the model's recurrent state
  // and the window's tail into the next call.
  float next(std::span<const float, kWindow> window) {
    // The model was trained on each window preceded by the last 64 samples of the one before.
    std::copy(window.begin(), window.end(), input_.begin() + kContext);
    const std::array<int64_t, 2> input_shape{1, static_cast<int64_t>(input_.size())};
    const std::array<int64_t, 3> state_shape{2, 1, 128};
    int64_t rate = 16000;
    std::array<Ort::Value, 3> inputs{
        Ort::Value::CreateTensor<float>(memory_, input_.data(), input_.size(), input_shape.data(),
                                        input_shape.size()),
        Ort::Value::CreateTensor<float>(memory_, state_.data(), state_.size(), state_shape.data(),
                                        state_shape.size()),
        Ort::Value::CreateTensor<int64_t>(memory_, &rate, 1, nullptr, 0),
    };
    const char *input_names[] = {"input", "state", "sr"};
    const char *output_names[] = {"output", "stateN"};
    auto outputs = session_.Run(Ort::RunOptions{nullptr}, input_names, inputs.data(), inputs.size(),
                                output_names, 2);
    const float *state = outputs[1].GetTensorData<float>();
    std::copy(state, state + state_.size(), state_.begin());
    std::copy(input_.end() - kContext, input_.end(), input_.begin());
    return outputs[0].GetTensorData<float>()[0];
  }

private:
  static constexpr size_t kContext = 64;

  static Ort::SessionOptions options() {
    Ort::SessionOptions options;
    // The tests run in parallel processes; one thread each keeps them from fighting over cores.
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    return options;
  }

  Ort::Env env_;
  Ort::Session session_;
  Ort::MemoryInfo memory_ = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::array<float, 2 * 128> state_{};
  std::array<float, kContext + kWindow> input_{};
};

} // namespace brisel_core::test_support
