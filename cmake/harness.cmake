# korvane-harness: the back end behind a loopback HTTP server for browser and
# black-box tests (never installed). Serves the same embedded front end.
pkg_check_modules(SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
file(GLOB KORVANE_HARNESS_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/harness/*.cpp)
add_executable(korvane-harness ${KORVANE_HARNESS_SOURCES} ${CMAKE_SOURCE_DIR}/src/shell/asset_server.cpp)
target_compile_options(korvane-harness PRIVATE ${KORVANE_WARNINGS})
target_link_libraries(korvane-harness PRIVATE korvane_lib korvane_web_assets PkgConfig::SOUP)
