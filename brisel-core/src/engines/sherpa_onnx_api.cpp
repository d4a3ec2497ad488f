#include "engines/sherpa_onnx_api.h"

#include <dlfcn.h>

#include <mutex>
#include <system_error>
#include <utility>

namespace brisel_core::engines::sherpa_onnx {

namespace {

constexpr const char *kRuntimeFile = "libonnxruntime.so";
constexpr const char *kLibraryFile = "libsherpa-onnx-c-api.so";

std::string last_dl_error() {
  const char *text = dlerror();
  return text ? text : "unknown error";
}

std::string missing_function(const std::filesystem::path &library, const char *name) {
  return "The speech library " + library.string() + " lacks the function " + name +
         ", so it is not sherpa-onnx " + std::string(kVersion) + " as Brisel needs.";
}

} // namespace

void Library::Closer::operator()(void *handle) const { dlclose(handle); }

Library::Library(Handle runtime, Handle sherpa, const Api &api)
    : runtime_(std::move(runtime)), sherpa_(std::move(sherpa)), api_(api) {}

std::filesystem::path default_dir() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::filesystem::path(BRISEL_SHERPA_DIR_REL);
  }
  return (exe.parent_path() / BRISEL_SHERPA_DIR_REL).lexically_normal();
}

std::expected<Library, std::string> load(const std::filesystem::path &dir) {
  // sherpa-onnx names its runtime by the bare soname libonnxruntime.so. Loading that file first, by
  // full path, makes the dynamic linker match sherpa-onnx's dependency to it by soname, so no other
  // libonnxruntime.so on the search path can stand in for it. RTLD_LOCAL keeps both out of the
  // global scope, where our own ONNX Runtime lives.
  const std::filesystem::path runtime_path = dir / kRuntimeFile;
  Library::Handle runtime(dlopen(runtime_path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!runtime) {
    return std::unexpected("Brisel cannot load its speech library: " + last_dl_error());
  }
  const std::filesystem::path library_path = dir / kLibraryFile;
  Library::Handle sherpa(dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!sherpa) {
    return std::unexpected("Brisel cannot load its speech library: " + last_dl_error());
  }

  // The version comes first: a library of another release is reported as such, not as whichever
  // function it happens to lack.
  using VersionFn = const char *(*)(void);
  auto version_fn = reinterpret_cast<VersionFn>(dlsym(sherpa.get(), "SherpaOnnxGetVersionStr"));
  if (!version_fn) {
    return std::unexpected(missing_function(library_path, "SherpaOnnxGetVersionStr"));
  }
  const char *version = version_fn();
  if (!version || version != kVersion) {
    return std::unexpected("The speech library in " + dir.string() + " is sherpa-onnx " +
                           (version ? version : "of an unknown version") + ", but Brisel needs " +
                           std::string(kVersion) + ".");
  }

  Api api;
#define BRISEL_SHERPA_ONNX_RESOLVE(name, ret, params)                                              \
  api.name = reinterpret_cast<ret(*) params>(dlsym(sherpa.get(), #name));                          \
  if (!api.name) {                                                                                 \
    return std::unexpected(missing_function(library_path, #name));                                 \
  }
  BRISEL_SHERPA_ONNX_FUNCTIONS(BRISEL_SHERPA_ONNX_RESOLVE)
#undef BRISEL_SHERPA_ONNX_RESOLVE

  return Library(std::move(runtime), std::move(sherpa), api);
}

std::expected<const Api *, std::string> shared_api() {
  // Never unloaded, not even at exit: objects made from it may outlive static destruction.
  static std::mutex mutex;
  static const Library *library = nullptr;
  std::lock_guard lock(mutex);
  if (!library) {
    auto loaded = load();
    if (!loaded) {
      return std::unexpected(loaded.error());
    }
    library = new Library(std::move(*loaded));
  }
  return &library->api();
}

} // namespace brisel_core::engines::sherpa_onnx
