// Forwarders for the functions of a DeferredLibrary whose declarations come from the library's own
// header. The parameter and return types are taken from that declaration (decltype), so only the
// name, the number of parameters and the answer on failure are written here:
//
//   BRISEL_DEFERRED_FORWARD(zip_library, zip_close, 1, -1)
//
// defines `extern "C" int zip_close(zip_t*)`, which opens the library at its first call and
// forwards; when the library or the function cannot be found it answers `-1` (leave the last
// argument empty for a function that returns nothing).
#pragma once

#include <cstddef>
#include <tuple>

#include "process/deferred_library.h"

namespace brisel_core::process::forward {

template <typename F>
struct Signature;
template <typename R, typename... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  template <std::size_t I>
  using Arg = std::tuple_element_t<I, std::tuple<A...>>;
};

}  // namespace brisel_core::process::forward

#define BRISEL_FWD_ARG(name, i) typename ::brisel_core::process::forward::Signature<decltype(&name)>::template Arg<i>
#define BRISEL_FWD_PARAMS_0(name)
#define BRISEL_FWD_PARAMS_1(name) BRISEL_FWD_ARG(name, 0) a0
#define BRISEL_FWD_PARAMS_2(name) BRISEL_FWD_PARAMS_1(name), BRISEL_FWD_ARG(name, 1) a1
#define BRISEL_FWD_PARAMS_3(name) BRISEL_FWD_PARAMS_2(name), BRISEL_FWD_ARG(name, 2) a2
#define BRISEL_FWD_PARAMS_4(name) BRISEL_FWD_PARAMS_3(name), BRISEL_FWD_ARG(name, 3) a3
#define BRISEL_FWD_PARAMS_5(name) BRISEL_FWD_PARAMS_4(name), BRISEL_FWD_ARG(name, 4) a4
#define BRISEL_FWD_PARAMS_6(name) BRISEL_FWD_PARAMS_5(name), BRISEL_FWD_ARG(name, 5) a5
#define BRISEL_FWD_PARAMS_7(name) BRISEL_FWD_PARAMS_6(name), BRISEL_FWD_ARG(name, 6) a6
#define BRISEL_FWD_PARAMS_8(name) BRISEL_FWD_PARAMS_7(name), BRISEL_FWD_ARG(name, 7) a7
#define BRISEL_FWD_ARGS_0
#define BRISEL_FWD_ARGS_1 a0
#define BRISEL_FWD_ARGS_2 a0, a1
#define BRISEL_FWD_ARGS_3 a0, a1, a2
#define BRISEL_FWD_ARGS_4 a0, a1, a2, a3
#define BRISEL_FWD_ARGS_5 a0, a1, a2, a3, a4
#define BRISEL_FWD_ARGS_6 a0, a1, a2, a3, a4, a5
#define BRISEL_FWD_ARGS_7 a0, a1, a2, a3, a4, a5, a6
#define BRISEL_FWD_ARGS_8 a0, a1, a2, a3, a4, a5, a6, a7

// Defines `accessor()`, the one DeferredLibrary of the process for `soname`, opened at its first use.
#define BRISEL_DEFERRED_LIBRARY(accessor, soname)                      \
  ::brisel_core::process::DeferredLibrary& accessor() {                \
    static ::brisel_core::process::DeferredLibrary library(soname);    \
    return library;                                                    \
  }

#define BRISEL_DEFERRED_FORWARD(library, name, arity, failed)                                               \
  extern "C" ::brisel_core::process::forward::Signature<decltype(&name)>::Result name(BRISEL_FWD_PARAMS_##arity(name)) { \
    static const auto fn = library().function<decltype(&name)>(#name);                                      \
    if (!fn) return failed;                                                                                  \
    return fn(BRISEL_FWD_ARGS_##arity);                                                                      \
  }
