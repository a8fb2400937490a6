# The aviwrite command end to end: the tests run the built binary and read its files back.
if(TARGET aviwrite)
  aviwriter_add_test(cli_test cli_test.cpp)
  target_compile_definitions(cli_test PRIVATE AVIWRITE_PATH="$<TARGET_FILE:aviwrite>")
  add_dependencies(cli_test aviwrite)
  # A recording past the first segment, over 1 GB: run with `ctest -L large`.
  aviwriter_add_test(cli_large_test cli_test.cpp LABELS large)
  target_compile_definitions(cli_large_test PRIVATE AVIWRITE_PATH="$<TARGET_FILE:aviwrite>" AVIWRITER_LARGE_TESTS)
  add_dependencies(cli_large_test aviwrite)
  # The fuzz targets' seeds and findings are checked too; RepairInput.h makes repair's into files.
  foreach(test cli_test cli_large_test)
    target_include_directories(${test} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
    target_compile_definitions(${test} PRIVATE AVIWRITER_FUZZ_SOURCES="${PROJECT_SOURCE_DIR}/fuzz"
                               AVIWRITER_VERSION="${PROJECT_VERSION}")
  endforeach()
  # The version the project sets, for the command and for the library it loads.
  add_test(NAME aviwrite_version COMMAND aviwrite --version)
  string(REPLACE "." "\\." version "${PROJECT_VERSION}")
  set_tests_properties(aviwrite_version PROPERTIES
    PASS_REGULAR_EXPRESSION "^aviwrite ${version} \\(AVIWriter library ${version}\\)\n$")
  add_test(NAME aviwrite_help_names_the_library COMMAND aviwrite --help)
  set_tests_properties(aviwrite_help_names_the_library PROPERTIES PASS_REGULAR_EXPRESSION "AVIWriter library ${version}")
endif()
