# The fleet benchmark's subscriber (bench/fleet.py drives it).
pkg_check_modules(FLEET_MOSQUITTO IMPORTED_TARGET libmosquitto)
if(FLEET_MOSQUITTO_FOUND)
  add_executable(fleet_subscriber ${CMAKE_CURRENT_LIST_DIR}/fleet_subscriber.cc)
  target_link_libraries(fleet_subscriber PRIVATE tmvbase PkgConfig::FLEET_MOSQUITTO
                                                 nlohmann_json::nlohmann_json Threads::Threads)
endif()
