# Libraries from Debian, and the natives that scripts/fetch-third-party unpacks into the cache.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
# An interface target with only the compile flags of pkg-config modules, for the libraries the
# program opens at their first call instead of linking (brisel-core/src/process/deferred_library.h).
function(brisel_headers_only target)
  add_library(${target} INTERFACE)
  foreach(prefix ${ARGN})
    target_include_directories(${target} SYSTEM INTERFACE ${${prefix}_INCLUDE_DIRS})
    target_compile_options(${target} INTERFACE ${${prefix}_CFLAGS_OTHER})
  endforeach()
endfunction()

find_package(CURL REQUIRED)
# Only the headers for the program's own code: it opens libcurl at the first transfer
# (brisel-core/src/http/libcurl.cpp). brisel-mcp links it as usual.
add_library(brisel_curl_headers INTERFACE)
target_include_directories(brisel_curl_headers SYSTEM INTERFACE $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
# Date parsing (date::date, header-only); its time-zone library (date::date-tz) reads the system's zone data.
find_package(date CONFIG REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
# The back end's own use of GLib: the session bus, main-loop sources, content types.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(EBUR128 REQUIRED IMPORTED_TARGET libebur128)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# Language detection (Debian's libcld2-dev ships no pkg-config file).
find_path(CLD2_INCLUDE_DIR cld2/public/compact_lang_det.h REQUIRED)
find_library(CLD2_LIBRARY cld2 REQUIRED)
add_library(cld2::cld2 UNKNOWN IMPORTED)
set_target_properties(cld2::cld2 PROPERTIES IMPORTED_LOCATION ${CLD2_LIBRARY} INTERFACE_INCLUDE_DIRECTORIES ${CLD2_INCLUDE_DIR})
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
# Only the headers for the program: it opens libpulse and libsndfile at their first call
# (app/src/platform/sound_libraries.cpp). Tests that write or read sound files link libsndfile.
brisel_headers_only(brisel_sound_headers PULSE SNDFILE)
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET x11 xext xtst xi)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil)
# Only the headers: the libraries are loaded when the first media file is opened
# (brisel-core/src/importing/libav.cpp), so that a launch does not link them and the codecs they bring.
brisel_headers_only(brisel_libav_headers LIBAV)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
# Operating-system notifications over the desktop's notification service.
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
# Unpacking the speaker-segmentation model archive (tar and bzip2).
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# The updater's signature check (Ed25519).
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# Word exports: the document's ZIP package, written in memory.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# The Danish engine's single-precision FFT.
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
# Opened at their first call (process/deferred_libraries.cpp, platform/deferred_libraries.cpp).
brisel_headers_only(brisel_core_deferred_headers LIBZIP FFTW3F)
brisel_headers_only(brisel_app_deferred_headers LIBARCHIVE EBUR128 SODIUM)
# The tray's indicator library brings GTK's headers with it, and libnotify gdk-pixbuf's: only the
# desktop side has them (app_desktop, app/CMakeLists.txt).
brisel_headers_only(brisel_indicator_headers APPINDICATOR)
brisel_headers_only(brisel_notify_headers LIBNOTIFY)

# gmodule's pkg-config asks every program to export all of its symbols (for GtkBuilder's signal
# handlers by name, which nothing here uses). For brisel that was eleven thousand symbols, among
# them the forwarders of the libraries opened at first call (process/deferred_library.h), which
# would then answer for those libraries' own calls; the programs here export nothing.
foreach(target PkgConfig::GTK3 PkgConfig::WEBKIT)
  get_target_property(options ${target} INTERFACE_LINK_OPTIONS)
  if(options)
    list(REMOVE_ITEM options "-Wl,--export-dynamic")
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_OPTIONS "${options}")
  endif()
endforeach()

if(DEFINED ENV{BRISEL_CACHE})
  set(BRISEL_CACHE "$ENV{BRISEL_CACHE}")
else()
  set(BRISEL_CACHE "$ENV{HOME}/.cache/brisel")
endif()
foreach(pkg whisper.cpp onnxruntime sherpa-onnx silero-vad llama.cpp)
  if(NOT EXISTS "${BRISEL_CACHE}/${pkg}/.sha256")
    message(FATAL_ERROR "${BRISEL_CACHE}/${pkg} is missing: run scripts/fetch-third-party")
  endif()
endforeach()

# whisper.cpp with ggml, static, CPU back end only.
set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
add_subdirectory(${BRISEL_CACHE}/whisper.cpp/package/cpp/whisper.cpp ${CMAKE_BINARY_DIR}/_deps/whisper.cpp EXCLUDE_FROM_ALL SYSTEM)
# ggml's and whisper.cpp's functions start on a 64-byte line, so their inner loops sit at the same
# place in the fetch blocks whichever program links them and wherever its other code pushes them:
# otherwise the same dot product ran 10-15% slower in one program than in another, its 12-byte
# loop straddling a line there.
foreach(ggml_target ggml-base ggml-cpu whisper)
  if(TARGET ${ggml_target})
    target_compile_options(${ggml_target} PRIVATE -falign-functions=64)
    # The sanitized build's leak checker records each allocation's stack by its frame pointers:
    # with them through ggml and whisper.cpp, what a failed model load keeps is named by
    # whisper_model_load (scripts/sanitizer-leaks.supp) instead of by ggml's allocator alone.
    if(BRISEL_SANITIZE)
      target_compile_options(${ggml_target} PRIVATE -fno-omit-frame-pointer)
    endif()
  endif()
endforeach()

# ONNX Runtime 1.29.0: shipped under its versioned name with the soname link only, so that no bare
# libonnxruntime.so of ours can shadow the copy sherpa-onnx brings.
set(ORT_PKG ${BRISEL_CACHE}/onnxruntime/package)
set(ORT_LIB ${BRISEL_LIB_DIR}/libonnxruntime.so.1.29.0)
file(MAKE_DIRECTORY ${BRISEL_LIB_DIR})
configure_file(${ORT_PKG}/Plugins/Linux/x64/libonnxruntime.so ${ORT_LIB} COPYONLY)
file(CREATE_LINK libonnxruntime.so.1.29.0 ${BRISEL_LIB_DIR}/libonnxruntime.so.1 SYMBOLIC)
set(ORT_HEADERS ${CMAKE_BINARY_DIR}/_deps/onnxruntime/include)
file(COPY ${ORT_PKG}/Plugins/iOS~/onnxruntime.xcframework/ios-arm64_x86_64-simulator/onnxruntime.framework/Headers/
     DESTINATION ${ORT_HEADERS})
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION ${ORT_LIB}
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${ORT_HEADERS}
  INTERFACE_INCLUDE_DIRECTORIES ${ORT_HEADERS})

# sherpa-onnx 2.0.3: loaded at run time from lib/sherpa-onnx/, together with its own ONNX Runtime.
set(SHERPA_DIR ${BRISEL_LIB_DIR}/sherpa-onnx)
file(MAKE_DIRECTORY ${SHERPA_DIR})
configure_file(${BRISEL_CACHE}/sherpa-onnx/package/libsherpa-onnx-c-api.so ${SHERPA_DIR}/libsherpa-onnx-c-api.so COPYONLY)
configure_file(${BRISEL_CACHE}/sherpa-onnx/package/libonnxruntime.so ${SHERPA_DIR}/libonnxruntime.so COPYONLY)

# The core's libraries opened at their first call take only their headers from here: ONNX Runtime
# (engines/onnx_runtime.cpp), OpenSSL's libcrypto and CLD2 (process/deferred_libraries.cpp).
target_include_directories(brisel_core_deferred_headers SYSTEM INTERFACE ${ORT_HEADERS} ${CLD2_INCLUDE_DIR} ${OPENSSL_INCLUDE_DIR})

# The Silero voice-activity model.
set(SILERO_VAD_MODEL ${BRISEL_CACHE}/silero-vad/package/weights/silero_vad.onnx)

# llama.cpp, with its own ggml and gguf-py, for the on-device generator child `vendrel` (vendrel/).
# Built as a project of its own so that its ggml never meets whisper.cpp's; `brisel` links none of
# it and starts the program. Release flags and no debug information, and the paths in the clone
# taken relative to it as in the main build, so that the compiler cache serves every clone of the
# machine. The inner build runs BRISEL_VENDREL_JOBS compilers at once.
include(ExternalProject)
set(LLAMA_SOURCE_DIR ${BRISEL_CACHE}/llama.cpp/tree)
set(VENDREL_BUILD_DIR ${CMAKE_BINARY_DIR}/_deps/vendrel)
set(VENDREL_PROGRAM ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/vendrel)
cmake_host_system_information(RESULT brisel_cores QUERY NUMBER_OF_PHYSICAL_CORES)
set(BRISEL_VENDREL_JOBS ${brisel_cores} CACHE STRING "Compilers the vendrel build runs at once")
set(vendrel_launcher "")
if(CCACHE_PROGRAM)
  set(vendrel_launcher -DCMAKE_C_COMPILER_LAUNCHER=${CCACHE_PROGRAM} -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM})
endif()
ExternalProject_Add(vendrel_build
  SOURCE_DIR ${CMAKE_SOURCE_DIR}/vendrel
  BINARY_DIR ${VENDREL_BUILD_DIR}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DLLAMA_SOURCE_DIR=${LLAMA_SOURCE_DIR} ${vendrel_launcher}
  BUILD_COMMAND ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true
                ${CMAKE_COMMAND} --build <BINARY_DIR> --target vendrel --parallel ${BRISEL_VENDREL_JOBS}
  INSTALL_COMMAND ${CMAKE_COMMAND} -E copy_if_different <BINARY_DIR>/vendrel ${VENDREL_PROGRAM}
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${VENDREL_PROGRAM})
