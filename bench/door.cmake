# Door round-trip benchmarks (included by bench/CMakeLists.txt).
find_package(benchmark REQUIRED)
add_executable(door_bench ${CMAKE_CURRENT_LIST_DIR}/door_bench.cc)
target_link_libraries(door_bench PRIVATE tmvdoor benchmark::benchmark)
# The door against the bare socket, each figure beside its reference and the ratio.
add_executable(door_ratio_bench ${CMAKE_CURRENT_LIST_DIR}/door_ratio_bench.cc)
target_link_libraries(door_ratio_bench PRIVATE tmvdoor Threads::Threads)
