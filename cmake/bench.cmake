# Benchmarks: one executable per bench/*_bench.cpp; every other bench/*.cpp
# (the synthetic library generator and the like) goes into a support library
# they all share.
find_package(benchmark REQUIRED)

file(GLOB KORVANE_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
set(KORVANE_BENCH_MAINS ${KORVANE_BENCH_SOURCES})
list(FILTER KORVANE_BENCH_MAINS INCLUDE REGEX "_bench\\.cpp$")
set(KORVANE_BENCH_SUPPORT ${KORVANE_BENCH_SOURCES})
list(FILTER KORVANE_BENCH_SUPPORT EXCLUDE REGEX "_bench\\.cpp$")

add_library(korvane_bench_support STATIC ${KORVANE_BENCH_SUPPORT})
target_include_directories(korvane_bench_support PUBLIC ${CMAKE_SOURCE_DIR}/bench)
target_compile_options(korvane_bench_support PRIVATE ${KORVANE_WARNINGS})
target_link_libraries(korvane_bench_support PUBLIC korvane_lib)

foreach(source ${KORVANE_BENCH_MAINS})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE ${KORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE korvane_bench_support benchmark::benchmark)
endforeach()

# The thumbnail benchmark makes its pictures with the tests' image writers,
# which build without the tests (see the top level).
foreach(name thumbnails_bench desktop_thumbnails_bench picture_memory_bench)
  if(TARGET ${name})
    target_link_libraries(${name} PRIVATE korvane_image_files)
  endif()
endforeach()
