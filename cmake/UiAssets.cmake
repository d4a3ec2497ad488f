# The pages, compiled into the program: the page build (Vite) writes its static export into the build
# folder, pack-assets compresses it into one blob of brotli streams plus a C++ index, and the static
# library brisel_ui_assets carries both. Nothing is written into the source tree.

enable_language(ASM)
find_program(NPM_PROGRAM npm REQUIRED)

set(UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(UI_OUT ${CMAKE_BINARY_DIR}/ui/out)
set(UI_GEN ${CMAKE_BINARY_DIR}/ui/generated)
set(UI_STAMP ${CMAKE_BINARY_DIR}/ui/pages.stamp)
set(PACK_DIR ${PROJECT_SOURCE_DIR}/tools/pack-assets)

# --- The page build ---------------------------------------------------------------------------------

file(GLOB_RECURSE UI_SOURCES CONFIGURE_DEPENDS ${UI_DIR}/src/* ${UI_DIR}/public/*)
file(GLOB UI_PAGES CONFIGURE_DEPENDS ${UI_DIR}/*.html)
set(UI_CONFIG ${UI_DIR}/package.json ${UI_DIR}/package-lock.json ${UI_DIR}/vite.config.ts ${UI_DIR}/tsconfig.json)

# The export's file names carry content hashes and are not known here, so a stamp stands for them.
add_custom_command(
  OUTPUT ${UI_STAMP}
  COMMAND ${CMAKE_COMMAND} -E env BRISEL_UI_OUT=${UI_OUT} ${NPM_PROGRAM} run --silent build -- --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${UI_STAMP}
  WORKING_DIRECTORY ${UI_DIR}
  DEPENDS ${UI_SOURCES} ${UI_PAGES} ${UI_CONFIG}
  COMMENT "Building the pages"
  VERBATIM)

# --- The packer, a program run during the build -------------------------------------------------------

add_library(pack_assets_lib STATIC ${PACK_DIR}/inline_scripts.cpp ${PACK_DIR}/script_hash.cpp)
brisel_target_defaults(pack_assets_lib)
target_include_directories(pack_assets_lib PUBLIC ${PACK_DIR})
target_link_libraries(pack_assets_lib PUBLIC OpenSSL::Crypto)

add_executable(pack-assets ${PACK_DIR}/pack_assets.cpp)
brisel_target_defaults(pack-assets)
target_link_libraries(pack-assets PRIVATE pack_assets_lib PkgConfig::BROTLI Threads::Threads)
set_target_properties(pack-assets PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

# --- The asset table ------------------------------------------------------------------------------

set(UI_BLOB ${UI_GEN}/ui_assets.bin)
set(UI_ASM ${UI_GEN}/ui_assets.S)
set(UI_INDEX ${UI_GEN}/ui_assets_index.cpp)
file(MAKE_DIRECTORY ${UI_GEN})

add_custom_command(
  OUTPUT ${UI_BLOB} ${UI_ASM} ${UI_INDEX}
  COMMAND pack-assets ${UI_OUT} ${UI_BLOB} ${UI_ASM} ${UI_INDEX}
  DEPENDS pack-assets ${UI_STAMP}
  COMMENT "Packing the pages into the asset table"
  VERBATIM)

# The blob goes in through .incbin: assembling it takes no time, where a C array of its bytes would
# cost the compiler seconds per megabyte.
add_library(brisel_ui_assets STATIC ${UI_ASM} ${UI_INDEX})
brisel_target_defaults(brisel_ui_assets)
set_source_files_properties(${UI_ASM} PROPERTIES OBJECT_DEPENDS ${UI_BLOB})
target_include_directories(brisel_ui_assets PRIVATE ${PROJECT_SOURCE_DIR}/app/src)

# --- Tests of the packer and of the table it built -------------------------------------------------

brisel_add_test(pack_assets_tests
  SOURCES ${PACK_DIR}/tests/inline_scripts_test.cpp ${PACK_DIR}/tests/embedded_table_test.cpp
  LIBS pack_assets_lib app_lib)
