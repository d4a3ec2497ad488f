# Compiler settings for the project's own targets, and the test helpers.

function(brisel_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  target_compile_definitions(${target} PRIVATE SPDLOG_FMT_EXTERNAL)
  if(BRISEL_SANITIZE)
    target_compile_options(${target} PRIVATE ${BRISEL_SANITIZE_FLAGS})
  endif()
endfunction()

# Test code is glue around the libraries it links, which keep the build type's optimisation and
# full debug information: test sources compile at -Og with line tables only (backtraces and
# breakpoints by line still work), which halves their compile time and their share of each
# program's debug information.
function(brisel_test_defaults target)
  brisel_target_defaults(${target})
  target_compile_options(${target} PRIVATE -Og -g1)
endfunction()

# brisel_unity_sources(<out-var> <name> <root> <file>... [LAST <file>...])
# The files of one top folder below <root> (its subfolders' too) compile together, a few to a translation unit, so that the headers they
# share (GoogleTest, JSON, the harness) are parsed and their templates instantiated once per batch
# instead of once per file. The batch files include the sources by their path below <root>, which
# must be an include directory of the target: nothing in them names the clone, so the compiler
# cache serves a clone in another folder too. A batch is rewritten only when its list changes.
# Files that share a batch see each other's names: scripts/check-unity-batches (a test) keeps any
# name of one file from being found by another of its top folder, and any using-directive of one file
# from reaching another. A name every file of a module uses alike, such as its log target, is
# declared once in the module's header. A LAST file (one whose headers define macros that would
# change the files after it, as Xlib's do) closes its batch, one to a batch.
# Writes the batch being filled (`content`, the `index`th of folder `key`) and starts the next one;
# a macro, so that it works on brisel_unity_sources' own variables. The compiler takes the files a
# batch includes for headers, and so would warn of every class of theirs that holds a type of
# their anonymous namespace, as if each of the batch's files would see another copy of it.
macro(brisel_unity_close_batch)
  set(batch ${CMAKE_CURRENT_BINARY_DIR}/unity/${name}/${key}_${index}.cpp)
  file(CONFIGURE OUTPUT ${batch} CONTENT "${content}" @ONLY)
  set_source_files_properties(${batch} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
  list(APPEND batches ${batch})
  math(EXPR index "${index} + 1")
  set(count 0)
  set(content "")
endmacro()
option(BRISEL_UNITY "Compile the files of a top folder a few at a time in one translation unit" ON)
set(BRISEL_UNITY_BATCH 8 CACHE STRING "Files compiled together in one translation unit")
function(brisel_unity_sources out name root)
  cmake_parse_arguments(U "" "" "LAST" ${ARGN})
  if(NOT BRISEL_UNITY)
    set(${out} ${U_UNPARSED_ARGUMENTS} ${U_LAST} PARENT_SCOPE)
    return()
  endif()
  set(batches "")
  set(folders "")
  foreach(kind files last)
    if(kind STREQUAL "files")
      set(list ${U_UNPARSED_ARGUMENTS})
    else()
      set(list ${U_LAST})
    endif()
    foreach(f ${list})
      get_filename_component(f ${f} ABSOLUTE)
      file(RELATIVE_PATH rel ${root} ${f})
      # A top folder and its subfolders batch together, so that splitting a folder up by what it
      # holds does not leave more, emptier batches.
      string(REGEX REPLACE "/.*" "" folder ${rel})
      if(folder STREQUAL rel)
        set(folder "")
      endif()
      string(MAKE_C_IDENTIFIER "top/${folder}" key)
      list(APPEND folders ${key})
      list(APPEND "${kind}_${key}" ${rel})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(key ${folders})
    if(files_${key})
      list(SORT "files_${key}")
    endif()
    if(last_${key})
      list(SORT "last_${key}")
    endif()
    set(index 0)
    set(count 0)
    set(content "")
    # Each LAST file takes the regular files before it up to a batch's size, then closes it.
    foreach(rel ${files_${key}})
      if(count EQUAL 0 AND last_${key})
        math(EXPR room "${BRISEL_UNITY_BATCH} - 1")
      elseif(count EQUAL 0)
        set(room ${BRISEL_UNITY_BATCH})
      endif()
      string(APPEND content "#include \"${rel}\"\n")
      math(EXPR count "${count} + 1")
      if(count EQUAL room)
        if(room LESS BRISEL_UNITY_BATCH)
          list(POP_FRONT "last_${key}" closing)
          string(APPEND content "#include \"${closing}\"\n")
        endif()
        brisel_unity_close_batch()
      endif()
    endforeach()
    # The rest: the next LAST file closes the batch left open, and each one after it is alone.
    foreach(rel ${last_${key}})
      string(APPEND content "#include \"${rel}\"\n")
      brisel_unity_close_batch()
    endforeach()
    if(count GREATER 0)
      brisel_unity_close_batch()
    endif()
  endforeach()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# The test programs whose whole runs are left to `ctest -L whole_long`: real-time audio and windows
# (many minutes each on two cores); every other program's whole runs are part of `make test`.
set(BRISEL_LONG_WHOLE_RUNS app_audio_tests app_gui_tests)

# The test programs that run with a perturbed heap (glibc's MALLOC_PERTURB_: every block is filled
# with one byte when it is handed out and another when it is freed), in each case and in the whole
# runs: their native libraries read what they never wrote the same way every time, instead of only
# when a reused block happens to hold the wrong bytes.
set(BRISEL_PERTURBED_HEAP_PROGRAMS core_integration_tests app_integration_tests)

# brisel_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [UNITY_ROOT <dir>])
# One GoogleTest program; its cases are listed for CTest when the tests run, not at build time, so
# each case still runs alone in a process of its own; two more CTest cases run the program whole. With UNITY_ROOT the sources compile in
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
  target_link_libraries(${name} PRIVATE ${T_LIBS} brisel_case_listener GTest::gtest_main GTest::gmock)
  # A library none of the program's objects calls is not loaded: a test program that reaches no
  # file of the desktop's toolkit starts without the toolkit and WebKit's hundred libraries.
  target_link_options(${name} PRIVATE LINKER:--as-needed)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  set(properties ENVIRONMENT "BRISEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(name IN_LIST BRISEL_PERTURBED_HEAP_PROGRAMS)
    # A property of its own: gtest_discover_tests flattens a list value, so a second variable in
    # ENVIRONMENT would be lost.
    list(APPEND properties ENVIRONMENT_MODIFICATION "MALLOC_PERTURB_=set:170")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" ${properties})
  # The program run whole in one process, in its own order and shuffled, so that nothing one case
  # leaves behind reaches the next (label whole; an audio or GUI program keeps its label, which says
  # the surroundings it needs). A shuffled run prints its seed: --gtest_random_seed=<seed> repeats it.
  # The programs whose whole run takes many minutes on two cores (real speech models, real-time
  # audio, windows) get the label whole_long instead: `ctest -L whole_long` runs them, `make test`
  # does not, within its time on two cores.
  if(name IN_LIST BRISEL_LONG_WHOLE_RUNS)
    set(whole_labels whole_long)
  else()
    set(whole_labels whole)
  endif()
  foreach(surroundings audio gui)
    if(surroundings IN_LIST T_LABELS)
      list(APPEND whole_labels ${surroundings})
    endif()
  endforeach()
  add_test(NAME WholeProgram.${name} COMMAND ${name})
  add_test(NAME WholeProgram.${name}.Shuffled COMMAND ${name} --gtest_shuffle)
  set_tests_properties(WholeProgram.${name} WholeProgram.${name}.Shuffled PROPERTIES
    LABELS "${whole_labels}"
    ${properties}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    TIMEOUT 1800)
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
