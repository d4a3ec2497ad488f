// The part of sherpa-onnx's C interface that Brisel calls, loaded at run time.
//
// sherpa-onnx ships as a prebuilt libsherpa-onnx-c-api.so with its own ONNX Runtime (1.28.2), while
// Brisel links ONNX Runtime 1.29.0 itself. Linking sherpa-onnx normally would put both runtimes in
// the global symbol scope at start-up; loading it with dlopen(RTLD_LOCAL) keeps its runtime private to
// it, and its versioned OrtGetApiBase keeps ours from being picked up by mistake.
//
// No header ships with the library, so the functions are declared here by hand. The declarations are
// only right for the release named by kVersion: load() refuses any other release, and a new release
// means re-checking every declaration below against that release's c-api.h.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace brisel_core::engines::sherpa_onnx {

// The sherpa-onnx release whose C interface this file declares.
inline constexpr std::string_view kVersion = "2.0.3";

// Every function Brisel resolves, as (name, return type, parameter list). To call another function,
// add it here with the signature of the kVersion release; load() then resolves it and refuses a
// library that lacks it.
#define BRISEL_SHERPA_ONNX_FUNCTIONS(X)                 \
  X(SherpaOnnxGetVersionStr, const char *, (void))      \
  X(SherpaOnnxGetOnnxruntimeVersionStr, const char *, (void))

// The resolved functions. Pointers into the loaded library: valid while the Library that gave them
// lives.
struct Api {
#define BRISEL_SHERPA_ONNX_DECLARE(name, ret, params) ret(*name) params = nullptr;
  BRISEL_SHERPA_ONNX_FUNCTIONS(BRISEL_SHERPA_ONNX_DECLARE)
#undef BRISEL_SHERPA_ONNX_DECLARE
};

// A loaded sherpa-onnx together with its ONNX Runtime. Unloads both when destroyed; move-only.
class Library {
public:
  Library(Library &&) noexcept = default;
  Library &operator=(Library &&) noexcept = default;
  ~Library() = default;

  // The resolved functions; they stay valid while this Library lives.
  const Api &api() const { return api_; }

private:
  struct Closer {
    void operator()(void *handle) const;
  };
  using Handle = std::unique_ptr<void, Closer>;

  Library(Handle runtime, Handle sherpa, const Api &api);
  friend std::expected<Library, std::string> load(const std::filesystem::path &dir);

  // Declared before sherpa_ so that it is closed after it: sherpa-onnx depends on it.
  Handle runtime_;
  Handle sherpa_;
  Api api_;
};

// The folder Brisel ships sherpa-onnx in: <folder of the running program>/../lib/sherpa-onnx.
std::filesystem::path default_dir();

// Loads <dir>/libonnxruntime.so, then <dir>/libsherpa-onnx-c-api.so, checks the release is kVersion
// and resolves every function of Api. The caller owns the returned Library. On failure nothing stays
// loaded and the error is a sentence to show the user.
std::expected<Library, std::string> load(const std::filesystem::path &dir = default_dir());

} // namespace brisel_core::engines::sherpa_onnx
