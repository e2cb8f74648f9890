# The FMU wrappers' own tests, included from tests/:
#   wrapper_test.cpp           native, beside the host and its fixture libraries
#   wrapper_windows_test.cpp   the win32 and win64 wrappers under Wine
if(WIN32 AND TARGET gsi_fmi2)
  add_executable(kvo_fmu_wrapper_windows_tests "${CMAKE_CURRENT_LIST_DIR}/wrapper_windows_test.cpp")
  target_include_directories(kvo_fmu_wrapper_windows_tests PRIVATE "${PROJECT_SOURCE_DIR}/fmu" "${PROJECT_SOURCE_DIR}/fmu/fmi")
  target_link_libraries(kvo_fmu_wrapper_windows_tests PRIVATE GTest::gtest_main kvo_windows_text kvo_warnings)
  add_dependencies(kvo_fmu_wrapper_windows_tests gsi_fmi2 gsi_fmi3)
  target_compile_definitions(kvo_fmu_wrapper_windows_tests PRIVATE
    KVO_FMI2_WRAPPER="$<TARGET_FILE:gsi_fmi2>"
    KVO_FMI3_WRAPPER="$<TARGET_FILE:gsi_fmi3>")
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    target_compile_definitions(kvo_fmu_wrapper_windows_tests PRIVATE KVO_GSI_LIBRARY="$<TARGET_FILE:kvo_controller>")
    add_dependencies(kvo_fmu_wrapper_windows_tests kvo_controller)
  else()
    target_compile_definitions(kvo_fmu_wrapper_windows_tests PRIVATE KVO_BRIDGE64_CLIENT="$<TARGET_FILE:gsi_bridge64>")
    add_dependencies(kvo_fmu_wrapper_windows_tests gsi_bridge64)
  endif()
  kvo_add_gtest(kvo_fmu_wrapper_windows_tests)
endif()
if(CMAKE_CROSSCOMPILING OR NOT KVO_BUILD_HOST OR NOT TARGET gsi_fmi2 OR NOT TARGET fixture_two_states)
  return()
endif()
add_executable(kvo_fmu_wrapper_tests "${CMAKE_CURRENT_LIST_DIR}/wrapper_test.cpp")
target_link_libraries(kvo_fmu_wrapper_tests PRIVATE kvo_fmu_core GTest::gtest_main kvo_warnings ${CMAKE_DL_LIBS})
add_dependencies(kvo_fmu_wrapper_tests gsi_fmi2 gsi_fmi3 gsi-host kvo_controller fixture_two_states fixture_restart
  fixture_stop_request
  gsi_bridge bridge_fixture)
target_compile_definitions(kvo_fmu_wrapper_tests PRIVATE
  KVO_FMI2_WRAPPER="$<TARGET_FILE:gsi_fmi2>"
  KVO_FMI3_WRAPPER="$<TARGET_FILE:gsi_fmi3>"
  KVO_GSI_HOST="$<TARGET_FILE:gsi-host>"
  KVO_GSI_LIBRARY="$<TARGET_FILE:kvo_controller>"
  KVO_FIXTURE_DIR="${CMAKE_BINARY_DIR}/tests/host/fixtures"
  KVO_BRIDGE_CLIENT="$<TARGET_FILE:gsi_bridge>"
  KVO_BRIDGE_FIXTURE="$<TARGET_FILE:bridge_fixture>")
kvo_add_gtest(kvo_fmu_wrapper_tests)
