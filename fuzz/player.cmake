# The call player (call_player.h): shared by the fuzz targets in fuzz/ and the
# regression driver in tests/regression/, and included by both.
include_guard(GLOBAL)
add_library(kvo_call_player STATIC "${CMAKE_CURRENT_LIST_DIR}/call_player.cpp")
target_include_directories(kvo_call_player PUBLIC "${CMAKE_CURRENT_LIST_DIR}")
target_link_libraries(kvo_call_player PUBLIC kvo_loader_headers PRIVATE kvo_protocol kvo_warnings)
# The player is the harness, not the code under test: no coverage counters
# or comparison tracing in it, so that the fuzzers steer by the library's
# coverage alone and spend no time on their own.
if(KVO_FUZZ)
  target_compile_options(kvo_call_player PRIVATE -fno-sanitize=fuzzer-no-link)
endif()
