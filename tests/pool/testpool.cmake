# Self-test of the test pool (tools/testpool): the Python server against a Stratum client and a
# share builder of the test's own. Standard library only; takes a few seconds.
add_test(NAME testpool_selftest
         COMMAND ${TAVO_PYTHON} -B ${CMAKE_CURRENT_LIST_DIR}/testpool_selftest.py)
set_tests_properties(testpool_selftest PROPERTIES TIMEOUT 120 LABELS "pool;python")
