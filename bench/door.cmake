# The door against the bare socket, each figure beside its reference and the ratio
# (included by bench/CMakeLists.txt; bench/run.sh runs it and reads its rows).
add_executable(door_ratio_bench ${CMAKE_CURRENT_LIST_DIR}/door_ratio_bench.cc)
target_link_libraries(door_ratio_bench PRIVATE tmvdoor Threads::Threads)
