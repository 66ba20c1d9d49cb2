# Fault and load tests: the real binary against a test pool that fails, floods or lies, and a
# stats file that cannot be written. Each test case runs as its own CTest test.
add_library(tavo_fault_support STATIC fault_support.cpp)
target_link_libraries(tavo_fault_support PUBLIC tavo_e2e_support tavo_pool_test_support GTest::gtest)
target_compile_definitions(tavo_fault_support PRIVATE
  TAVO_BINARY="$<TARGET_FILE:tavo-vornic-qrb>"
  TAVO_BUILD_DIR="${PROJECT_BINARY_DIR}")

tavo_add_test(e2e_faults_test
  SOURCES faults_test.cpp faults_input_test.cpp faults_load_test.cpp faults_stats_test.cpp
  LIBS tavo_fault_support)
add_dependencies(e2e_faults_test tavo-vornic-qrb nvml_standin_standard)

# The leak soak of scripts/soak.sh: built on request only, never run by CTest.
add_executable(e2e_soak EXCLUDE_FROM_ALL soak_test.cpp)
target_link_libraries(e2e_soak PRIVATE tavo_fault_support GTest::gtest GTest::gtest_main
                      Threads::Threads)
target_compile_definitions(e2e_soak PRIVATE TAVO_BUILD_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(e2e_soak tavo-vornic-qrb-seams nvml_standin_standard)
