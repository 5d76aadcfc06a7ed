# The GTK 3 / WebKitGTK window: the static library `korvane_shell` (every
# src/shell/*.cpp) and the program `korvane` (src/main.cpp). Included from the
# top level when KORVANE_BUILD_SHELL is on, after cmake/web.cmake.
#
# The bridge replies to the page through script message handlers with reply,
# which WebKitGTK has from 2.40 on.
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0 "webkit2gtk-4.1>=2.40")

file(GLOB KORVANE_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
add_library(korvane_shell STATIC ${KORVANE_SHELL_SOURCES})
target_compile_options(korvane_shell PRIVATE ${KORVANE_WARNINGS})
target_link_libraries(korvane_shell PUBLIC korvane_lib korvane_web_assets PkgConfig::GTK)

add_executable(korvane ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_compile_options(korvane PRIVATE ${KORVANE_WARNINGS})
target_link_libraries(korvane PRIVATE korvane_shell)

# The program, its desktop entry and its icons at every size we draw; the
# harness and the tests are never installed.
include(GNUInstallDirs)
install(TARGETS korvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/icons/korvane.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${size}x${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME korvane.png)
endforeach()

if(KORVANE_BUILD_TESTS)
  # The top level enables testing and finds GoogleTest after this file.
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)

  # The window's pure parts (serving, message parsing, geometry): no display.
  file(GLOB KORVANE_SHELL_UNIT_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/shell/*_test.cpp)
  add_executable(tests_shell ${KORVANE_SHELL_UNIT_TESTS})
  target_compile_options(tests_shell PRIVATE ${KORVANE_WARNINGS})
  target_include_directories(tests_shell PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(tests_shell PRIVATE korvane_shell GTest::gtest GTest::gtest_main)
  gtest_discover_tests(tests_shell TEST_PREFIX "shell." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

  # The real window under a virtual X server: page, bridge, policy, pixels.
  find_program(KORVANE_XVFB_RUN xvfb-run REQUIRED)
  # The test moves the X server's pointer itself (XTest) to drag files in.
  pkg_check_modules(XTEST REQUIRED IMPORTED_TARGET x11 xtst)
  add_executable(tests_shell_window
    ${CMAKE_SOURCE_DIR}/tests/shell/window_smoke.cpp ${CMAKE_SOURCE_DIR}/tests/shell/x_pointer.cpp
    ${CMAKE_SOURCE_DIR}/tests/shell/main_loop.cpp)
  target_compile_options(tests_shell_window PRIVATE ${KORVANE_WARNINGS})
  target_include_directories(tests_shell_window PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(tests_shell_window PRIVATE korvane_shell korvane_test_support PkgConfig::XTEST GTest::gtest)
  add_test(NAME shell.window_smoke
    COMMAND ${KORVANE_XVFB_RUN} -a -s "-screen 0 1600x1000x24"
      $<TARGET_FILE:tests_shell_window>
      --screenshot=${CMAKE_CURRENT_BINARY_DIR}/shell-window.png)
  set_tests_properties(shell.window_smoke PROPERTIES TIMEOUT 180
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/shell/lsan.supp:fast_unwind_on_malloc=0")

  # The real window over the real back end, driven by the X server's pointer
  # and keyboard: copying a path (read back by xclip) and the keyboard paths.
  find_program(KORVANE_XCLIP xclip REQUIRED)
  # A D-Bus session of its own carries the accessibility bus that a screen
  # reader (here an AT-SPI client) reads the window through.
  find_program(KORVANE_DBUS_RUN_SESSION dbus-run-session)
  set(KORVANE_WINDOW_SESSION_copy_path "")
  set(KORVANE_WINDOW_SESSION_keyboard "")
  if(KORVANE_DBUS_RUN_SESSION)
    set(KORVANE_WINDOW_SESSION_keyboard ${KORVANE_DBUS_RUN_SESSION} --)
  endif()
  foreach(window_test copy_path keyboard)
    add_executable(tests_shell_${window_test}
      ${CMAKE_SOURCE_DIR}/tests/shell/${window_test}_window.cpp ${CMAKE_SOURCE_DIR}/tests/shell/backend_window.cpp
      ${CMAKE_SOURCE_DIR}/tests/shell/x_pointer.cpp ${CMAKE_SOURCE_DIR}/tests/shell/main_loop.cpp)
    target_compile_options(tests_shell_${window_test} PRIVATE ${KORVANE_WARNINGS})
    target_include_directories(tests_shell_${window_test} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(tests_shell_${window_test} PRIVATE korvane_shell korvane_test_support PkgConfig::XTEST GTest::gtest)
    add_test(NAME shell.${window_test}_window
      COMMAND ${KORVANE_WINDOW_SESSION_${window_test}} ${KORVANE_XVFB_RUN} -a -s "-screen 0 1600x1000x24"
        $<TARGET_FILE:tests_shell_${window_test}>)
    set_tests_properties(shell.${window_test}_window PROPERTIES TIMEOUT 180)
  endforeach()

  if(KORVANE_BUILD_BENCH)
    # Each dialog's first frame on the screen after the gesture, and the item
    # list's next page, in the real window.
    foreach(window_bench dialog list)
      add_executable(${window_bench}_window_bench
        ${CMAKE_SOURCE_DIR}/bench/window/${window_bench}_window_bench.cpp ${CMAKE_SOURCE_DIR}/tests/shell/backend_window.cpp
        ${CMAKE_SOURCE_DIR}/tests/shell/x_pointer.cpp ${CMAKE_SOURCE_DIR}/tests/shell/main_loop.cpp)
      target_compile_options(${window_bench}_window_bench PRIVATE ${KORVANE_WARNINGS})
      target_include_directories(${window_bench}_window_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/shell)
      target_link_libraries(${window_bench}_window_bench PRIVATE korvane_shell korvane_test_support PkgConfig::XTEST GTest::gtest)
    endforeach()
  endif()

  # The program itself without a display: one French line, exit code 1.
  add_test(NAME shell.start_without_display
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/shell/start_without_display.sh $<TARGET_FILE:korvane>)
  set_tests_properties(shell.start_without_display PROPERTIES TIMEOUT 60)
endif()
