# vexad end to end: the real vexad, fructl and a test plug-in on a temporary run directory
# and system root. Included from tests/vexad (and may be from tests/e2e): defined once.
if(TARGET vexad_e2e_test)
  return()
endif()
add_executable(vexad_e2e_test ${CMAKE_CURRENT_LIST_DIR}/vexad_e2e_test.cc)
target_include_directories(vexad_e2e_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../vexad)
target_link_libraries(vexad_e2e_test PRIVATE vexadclient tmvdoor GTest::gtest_main)
add_dependencies(vexad_e2e_test vexad fructl vexad_testplugin)
target_compile_definitions(vexad_e2e_test PRIVATE
  VEXAD_BIN="$<TARGET_FILE:vexad>"
  FRUCTL_BIN="$<TARGET_FILE:fructl>"
  VEXAD_TESTPLUGIN_PATH="$<TARGET_FILE:vexad_testplugin>")
gtest_discover_tests(vexad_e2e_test DISCOVERY_TIMEOUT 120)
