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

# brisel_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...])
# One GoogleTest program; its cases are listed for CTest when the tests run, not at build time, so
# each case still runs alone in a process of its own.
function(brisel_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  brisel_test_defaults(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}"
               ENVIRONMENT "BRISEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# brisel_add_layer_tests(<prefix> <tests-root> LIBS ...)
# The test programs of one layer, one per kind, told apart by the file suffix:
#   *_integration_test.cpp -> <prefix>_integration_tests (label integration),
#   *_audio_test.cpp -> <prefix>_audio_tests (audio), *_gui_test.cpp -> <prefix>_gui_tests (gui),
#   other *_test.cpp -> <prefix>_tests (unit).
# Folders named support/ (the layer's test library) and fixtures/ hold no tests. The tests include
# their helpers by their path below <tests-root>.
function(brisel_add_layer_tests prefix root)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${root}/*_test.cpp)
  foreach(kind unit integration audio gui)
    set(files_${kind} "")
  endforeach()
  foreach(f ${all})
    file(RELATIVE_PATH rel ${root} ${f})
    if(rel MATCHES "^(support|fixtures)/")
      continue()
    endif()
    if(f MATCHES "_integration_test\\.cpp$")
      list(APPEND files_integration ${f})
    elseif(f MATCHES "_audio_test\\.cpp$")
      list(APPEND files_audio ${f})
    elseif(f MATCHES "_gui_test\\.cpp$")
      list(APPEND files_gui ${f})
    else()
      list(APPEND files_unit ${f})
    endif()
  endforeach()
  foreach(kind unit integration audio gui)
    if(NOT files_${kind})
      continue()
    endif()
    if(kind STREQUAL "unit")
      set(name ${prefix}_tests)
    else()
      set(name ${prefix}_${kind}_tests)
    endif()
    brisel_add_test(${name} SOURCES ${files_${kind}} LIBS ${T_LIBS} LABELS ${kind})
    target_include_directories(${name} PRIVATE ${root})
  endforeach()
endfunction()
