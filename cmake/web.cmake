# The embedded front end: builds web/ with Vite into the build tree, then
# compiles its files (brotli-compressed, with the script's policy hash and the
# window icon) into the static library `korvane_web_assets`, whose header is
# src/shell/embedded_assets.h.
#
# Needs node and npm, and web/node_modules installed from the lock file
# (scripts/bootstrap.sh runs `npm ci`). Editing anything under web/src, the
# page, the build configuration or the lock file rebuilds the library.

get_filename_component(KORVANE_WEB_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(KORVANE_WEB_SOURCE_DIR "${KORVANE_WEB_ROOT}/web")
set(KORVANE_WEB_BINARY_DIR "${CMAKE_CURRENT_BINARY_DIR}/web")
set(KORVANE_WEB_DIST_DIR "${KORVANE_WEB_BINARY_DIR}/dist")
set(KORVANE_WEB_STAMP "${KORVANE_WEB_BINARY_DIR}/dist.stamp")
set(KORVANE_WEB_GENERATED "${KORVANE_WEB_BINARY_DIR}/embedded_assets.cpp")
set(KORVANE_WEB_EMBED_TOOL "${KORVANE_WEB_ROOT}/tools/embed_web_assets.mjs")
set(KORVANE_WEB_WINDOW_ICON "${KORVANE_WEB_ROOT}/icons/icon-32x32.rgba")

find_program(KORVANE_NODE node REQUIRED)
find_program(KORVANE_NPM npm REQUIRED)
if(NOT EXISTS "${KORVANE_WEB_SOURCE_DIR}/node_modules")
  message(WARNING "web/node_modules is missing: run scripts/bootstrap.sh (or `npm ci` in web/) before building")
endif()

file(GLOB_RECURSE KORVANE_WEB_INPUTS CONFIGURE_DEPENDS
  "${KORVANE_WEB_SOURCE_DIR}/src/*")
list(APPEND KORVANE_WEB_INPUTS
  "${KORVANE_WEB_SOURCE_DIR}/index.html"
  "${KORVANE_WEB_SOURCE_DIR}/package.json"
  "${KORVANE_WEB_SOURCE_DIR}/package-lock.json"
  "${KORVANE_WEB_SOURCE_DIR}/tsconfig.json"
  "${KORVANE_WEB_SOURCE_DIR}/vite.config.ts")

# The built names carry content digests, unknown until the build has run, so
# a stamp stands for the whole output folder.
add_custom_command(
  OUTPUT "${KORVANE_WEB_STAMP}"
  COMMAND "${KORVANE_NPM}" run --silent build -- --outDir "${KORVANE_WEB_DIST_DIR}" --emptyOutDir
  COMMAND "${CMAKE_COMMAND}" -E touch "${KORVANE_WEB_STAMP}"
  WORKING_DIRECTORY "${KORVANE_WEB_SOURCE_DIR}"
  DEPENDS ${KORVANE_WEB_INPUTS}
  COMMENT "Building the web front end"
  VERBATIM)

add_custom_command(
  OUTPUT "${KORVANE_WEB_GENERATED}"
  COMMAND "${KORVANE_NODE}" "${KORVANE_WEB_EMBED_TOOL}"
    --dist "${KORVANE_WEB_DIST_DIR}"
    --window-icon "${KORVANE_WEB_WINDOW_ICON}"
    --out "${KORVANE_WEB_GENERATED}"
  DEPENDS "${KORVANE_WEB_STAMP}" "${KORVANE_WEB_EMBED_TOOL}" "${KORVANE_WEB_WINDOW_ICON}"
  COMMENT "Embedding the web front end"
  VERBATIM)

add_library(korvane_web_assets STATIC
  "${KORVANE_WEB_GENERATED}"
  "${KORVANE_WEB_ROOT}/src/shell/embedded_assets.h")
target_include_directories(korvane_web_assets PUBLIC "${KORVANE_WEB_ROOT}/src")
target_compile_features(korvane_web_assets PUBLIC cxx_std_20)
if(DEFINED KORVANE_WARNINGS)
  target_compile_options(korvane_web_assets PRIVATE ${KORVANE_WARNINGS})
endif()
