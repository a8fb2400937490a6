# Failed writes and bad input: the fault sweep over representative recordings, and refusals.
aviwriter_add_test(reliability_test reliability_test.cpp)
target_link_libraries(reliability_test PRIVATE aviwriter_test_access)
# The sweep of a recording that rolls over into a second segment writes ~1 GiB a run: `ctest -L large`.
aviwriter_add_test(reliability_large_test reliability_test.cpp LABELS large)
target_link_libraries(reliability_large_test PRIVATE aviwriter_test_access)
target_compile_definitions(reliability_large_test PRIVATE AVIWRITER_LARGE_TESTS)
# A real full disk: a small ext4 filesystem on a loop device; needs root, and says why it skipped otherwise.
aviwriter_add_test(full_disk_test full_disk_test.cpp)
target_link_libraries(full_disk_test PRIVATE aviwriter_test_access)
