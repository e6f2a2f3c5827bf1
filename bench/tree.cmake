# Tree library: lookups by depth and tree size, property updates, event throughput.
add_executable(bench_tree ${CMAKE_CURRENT_LIST_DIR}/tree_bench.cc)
target_link_libraries(bench_tree PRIVATE vexatree benchmark::benchmark)
target_compile_definitions(bench_tree PRIVATE TMV_BENCH_SYSROOT="${TMV_TEST_SYSROOT}")
add_dependencies(bench_tree tmv_conf_stage)
target_include_directories(bench_tree PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
