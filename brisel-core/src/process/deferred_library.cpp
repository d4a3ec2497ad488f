/*
 * Opens a shared library on first demand and resolves its functions by name. Lookups pass through
 * handle(), whose once-flag lets the first caller run dlopen while concurrent callers wait; later
 * ones reuse the result, a failure included, so a failed load is not retried.
 */
#include "process/deferred_library.h"

#include <dlfcn.h>

#include "log/log.h"

namespace brisel_core::process {
namespace {
constexpr auto kTarget = "brisel_core::process::deferred_library";
}  // namespace

void* DeferredLibrary::handle() {
  std::call_once(once_, [this] {
    // Local: the library's symbols answer only through this handle, never for another library.
    handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char* why = dlerror();
      error_ = std::string("could not load ") + soname_ + ": " + (why ? why : "unknown error");
      log::error(kTarget, "{}", error_);
    }
  });
  return handle_;
}

// Goes through handle() first, so asking for the reason triggers the load if nothing else has.
const std::string& DeferredLibrary::error() {
  handle();
  return error_;
}

void* DeferredLibrary::lookup(const char* name) {
  void* library = handle();
  if (!library) return nullptr;
  void* symbol = dlsym(library, name);
  if (!symbol) log::error(kTarget, "{} has no {}", soname_, name);
  return symbol;
}

}  // namespace brisel_core::process
