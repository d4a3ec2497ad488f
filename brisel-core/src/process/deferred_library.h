// A shared library opened at its first use instead of at program start. The program links none of
// its functions: a file of forwarders defines them, each looking its function up here on its first
// call (see importing/libav.cpp and http/libcurl.cpp). Libraries that bring many others with them
// cost the start of every launch, and most launches never call them.
#pragma once

#include <mutex>
#include <string>

namespace brisel_core::process {

class DeferredLibrary {
 public:
  // `soname` names the library as the dynamic linker finds it ("libcurl.so.4").
  explicit DeferredLibrary(const char* soname) : soname_(soname) {}
  DeferredLibrary(const DeferredLibrary&) = delete;
  DeferredLibrary& operator=(const DeferredLibrary&) = delete;

  // Opens the library once for the process; null when it cannot be opened (the reason is logged
  // once and kept in error()). The library stays open until the process ends.
  void* handle();
  // Why the library could not be opened; empty while it works or has not been tried.
  const std::string& error();
  const char* soname() const { return soname_; }

  // A function of the library, or null (logged) when the library cannot be opened or lacks it.
  template <typename Fn>
  Fn function(const char* name) {
    return reinterpret_cast<Fn>(lookup(name));
  }

 private:
  void* lookup(const char* name);

  const char* soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace brisel_core::process
