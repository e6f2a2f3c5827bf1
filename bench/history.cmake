# The history's write rate against SQLite's own insert rate for rows of the same size.
add_executable(bench_history ${CMAKE_CURRENT_LIST_DIR}/history_bench.cc)
target_link_libraries(bench_history PRIVATE tmvhistory benchmark::benchmark)
target_include_directories(bench_history PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
