# The service at work in one process over real doors: start-up rebuild, event delivery
# delays, the hot-plug storm, and the raw round trip they are compared with.
add_executable(bench_rebuild ${CMAKE_CURRENT_LIST_DIR}/rebuild_bench.cc)
target_link_libraries(bench_rebuild PRIVATE tmvfruevent platsimcore platsimclient vexadsvc vexadclient
                                            tmvhistwriter benchmark::benchmark)
target_compile_definitions(bench_rebuild PRIVATE TMV_BENCH_SYSROOT="${TMV_TEST_SYSROOT}")
add_dependencies(bench_rebuild tmv_conf_stage)
target_include_directories(bench_rebuild PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
