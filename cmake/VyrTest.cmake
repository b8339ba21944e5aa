include(GoogleTest)

# vyr_add_test(<name> SOURCES ... LIBS ... [FIXTURES ...] [LABELS ...] [RESOURCE_LOCK ...])
# One GoogleTest binary per package, each test case registered with CTest.
# FIXTURES names CTest fixtures the tests need (for instance the TLS ZooKeeper);
# RESOURCE_LOCK serialises tests that share state in it (the store's node tree).
function(vyr_add_test name)
  if(NOT VYR_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;FIXTURES;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VYR_TEST_ZK_DIR="${CMAKE_BINARY_DIR}/testzk"
    VYR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VYR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(props "")
  if(T_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props} TIMEOUT 300)
endfunction()
