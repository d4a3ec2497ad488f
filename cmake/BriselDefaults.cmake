# Compiler settings for the project's own targets, and the test helpers.

function(brisel_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  target_compile_definitions(${target} PRIVATE SPDLOG_FMT_EXTERNAL)
endfunction()

# Test code is glue around the libraries it links, which keep the build type's optimisation and
# full debug information: test sources compile at -Og with line tables only (backtraces and
# breakpoints by line still work), which halves their compile time and their share of each
# program's debug information.
function(brisel_test_defaults target)
  brisel_target_defaults(${target})
  target_compile_options(${target} PRIVATE -Og -g1)
endfunction()

# brisel_unity_sources(<out-var> <name> <root> <file>...)
# The files of one folder compile together, a few to a translation unit, so that the headers they
# share (GoogleTest, JSON, the harness) are parsed and their templates instantiated once per batch
# instead of once per file. The batch files include the sources by their path below <root>, which
# must be an include directory of the target: nothing in them names the clone, so the compiler
# cache serves a clone in another folder too. A batch is rewritten only when its list changes.
# Files that share a batch see each other's names: scripts/check-unity-batches (a test) keeps any
# name of one file from being found by another of its folder, and any using-directive of one file
# from reaching another. A name every file of a module uses alike, such as its log target, is
# declared once in the module's header.
option(BRISEL_UNITY "Compile the files of a folder a few at a time in one translation unit" ON)
set(BRISEL_UNITY_BATCH 8 CACHE STRING "Files compiled together in one translation unit")
function(brisel_unity_sources out name root)
  if(NOT BRISEL_UNITY)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(batches "")
  set(folders "")
  foreach(f ${ARGN})
    get_filename_component(f ${f} ABSOLUTE)
    file(RELATIVE_PATH rel ${root} ${f})
    get_filename_component(folder ${rel} DIRECTORY)
    string(MAKE_C_IDENTIFIER "top/${folder}" key)
    list(APPEND folders ${key})
    list(APPEND "files_${key}" ${rel})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(key ${folders})
    list(SORT "files_${key}")
    set(index 0)
    set(count 0)
    set(content "")
    foreach(rel ${files_${key}})
      string(APPEND content "#include \"${rel}\"\n")
      math(EXPR count "${count} + 1")
      if(count EQUAL BRISEL_UNITY_BATCH)
        set(batch ${CMAKE_CURRENT_BINARY_DIR}/unity/${name}/${key}_${index}.cpp)
        file(CONFIGURE OUTPUT ${batch} CONTENT "${content}" @ONLY)
        list(APPEND batches ${batch})
        math(EXPR index "${index} + 1")
        set(count 0)
        set(content "")
      endif()
    endforeach()
    if(count GREATER 0)
      set(batch ${CMAKE_CURRENT_BINARY_DIR}/unity/${name}/${key}_${index}.cpp)
      file(CONFIGURE OUTPUT ${batch} CONTENT "${content}" @ONLY)
      list(APPEND batches ${batch})
    endif()
  endforeach()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# brisel_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [UNITY_ROOT <dir>])
# One GoogleTest program; its cases are listed for CTest when the tests run, not at build time, so
# each case still runs alone in a process of its own. With UNITY_ROOT the sources compile in
# batches (brisel_unity_sources) and the folder root is an include directory.
function(brisel_add_test name)
  cmake_parse_arguments(T "" "UNITY_ROOT" "SOURCES;LIBS;LABELS" ${ARGN})
  set(sources ${T_SOURCES})
  if(T_UNITY_ROOT)
    brisel_unity_sources(sources ${name} ${T_UNITY_ROOT} ${T_SOURCES})
  endif()
  add_executable(${name} ${sources})
  brisel_test_defaults(${name})
  if(T_UNITY_ROOT)
    target_include_directories(${name} PRIVATE ${T_UNITY_ROOT})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  # A library none of the program's objects calls is not loaded: a test program that reaches no
  # file of the desktop's toolkit starts without the toolkit and WebKit's hundred libraries.
  target_link_options(${name} PRIVATE LINKER:--as-needed)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}"
               ENVIRONMENT "BRISEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# brisel_add_layer_tests(<prefix> <tests-root> LIBS ... [DESKTOP <folder>...] [DESKTOP_LIBS ...])
# The test programs of one layer, one per kind, told apart by the file suffix:
#   *_integration_test.cpp -> <prefix>_integration_tests (label integration),
#   *_audio_test.cpp -> <prefix>_audio_tests (audio), *_gui_test.cpp -> <prefix>_gui_tests (gui),
#   other *_test.cpp -> <prefix>_tests (unit).
# The unit tests of the DESKTOP folders, which bring up the desktop shell and so load WebKit and
# its hundred libraries, form <prefix>_desktop_tests (label unit). Only that program and the GUI
# one link DESKTOP_LIBS (the toolkit's files and the toolkit); the others load neither GTK nor
# WebKit, so they start about as fast as a program of the core, once per case. Folders named
# support/ (the layer's test library) and fixtures/ hold no tests. The tests include their helpers
# by their path below <tests-root>, and compile in batches per folder.
function(brisel_add_layer_tests prefix root)
  cmake_parse_arguments(T "" "" "LIBS;DESKTOP;DESKTOP_LIBS" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${root}/*_test.cpp)
  foreach(kind unit desktop integration audio gui)
    set(files_${kind} "")
  endforeach()
  foreach(f ${all})
    file(RELATIVE_PATH rel ${root} ${f})
    string(REGEX REPLACE "/.*" "" folder ${rel})
    if(folder STREQUAL "support" OR folder STREQUAL "fixtures")
      continue()
    endif()
    if(f MATCHES "_integration_test\\.cpp$")
      list(APPEND files_integration ${f})
    elseif(f MATCHES "_audio_test\\.cpp$")
      list(APPEND files_audio ${f})
    elseif(f MATCHES "_gui_test\\.cpp$")
      list(APPEND files_gui ${f})
    elseif(folder IN_LIST T_DESKTOP)
      list(APPEND files_desktop ${f})
    else()
      list(APPEND files_unit ${f})
    endif()
  endforeach()
  foreach(kind unit desktop integration audio gui)
    if(NOT files_${kind})
      continue()
    endif()
    set(label ${kind})
    if(kind STREQUAL "unit")
      set(name ${prefix}_tests)
    else()
      set(name ${prefix}_${kind}_tests)
      if(kind STREQUAL "desktop")
        set(label unit)
      endif()
    endif()
    set(libs ${T_LIBS})
    if(kind STREQUAL "desktop" OR kind STREQUAL "gui")
      list(PREPEND libs ${T_DESKTOP_LIBS})
    endif()
    brisel_add_test(${name} SOURCES ${files_${kind}} LIBS ${libs} LABELS ${label} UNITY_ROOT ${root})
  endforeach()
endfunction()
