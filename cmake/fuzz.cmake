# Fuzz targets: each fuzz/<name>_fuzz.cpp replays its corpus fuzz/corpus/<name>/
# as a test in every build; with KORVANE_FUZZ=ON (clang) real libFuzzer
# binaries are built too.
file(GLOB KORVANE_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(source ${KORVANE_FUZZ_SOURCES})
  get_filename_component(stem ${source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${stem})
  if(KORVANE_BUILD_TESTS)
    add_executable(replay_${name} ${source} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(replay_${name} PRIVATE korvane_lib)
    add_test(NAME fuzz_corpus_${name} COMMAND replay_${name} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
  if(KORVANE_FUZZ)
    add_executable(fuzz_${name} ${source})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address)
    target_link_libraries(fuzz_${name} PRIVATE korvane_lib)
  endif()
endforeach()
