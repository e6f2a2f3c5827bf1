# The hot-plug storm that bench/memory.sh drives against the real daemons.
add_executable(storm_client ${CMAKE_CURRENT_LIST_DIR}/storm_client.cc)
target_link_libraries(storm_client PRIVATE platsimclient Threads::Threads)
