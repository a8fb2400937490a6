# Windows: tests of what only the real Windows file API shows, and what the test code needs there.
aviwriter_add_test(windows_test windows_test.cpp)
target_link_libraries(windows_test PRIVATE aviwriter_test_access)

# The same recordings from both builds, through the shared library as a host links it: tools/ci/windows.sh
# writes them with the Windows build under wine and with the Linux build, then checks and compares them
# on Linux with check_recordings.
add_library(aviwriter_recordings STATIC crossplatform/Recordings.cpp)
target_include_directories(aviwriter_recordings PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(aviwriter_recordings PUBLIC aviwriter KilnFoundation quillon)
target_compile_options(aviwriter_recordings PRIVATE ${AVIWRITER_WARNINGS})
add_executable(write_recordings crossplatform/write_recordings.cpp)
target_link_libraries(write_recordings PRIVATE aviwriter_recordings)
target_compile_options(write_recordings PRIVATE ${AVIWRITER_WARNINGS})
if(NOT WIN32)
  add_executable(check_recordings crossplatform/check_recordings.cpp)
  target_link_libraries(check_recordings PRIVATE aviwriter_recordings aviwriter_test_support)
  target_compile_options(check_recordings PRIVATE ${AVIWRITER_WARNINGS})
endif()

if(WIN32)
  # Every test target gets the POSIX shim and a 64-bit off_t: applied once all test targets exist,
  # whichever file adds them.
  set(AVIWRITER_POSIX_SHIM ${CMAKE_CURRENT_LIST_DIR}/compat/windows/PosixShim.h)
  function(aviwriter_windows_test_settings)
    get_property(targets DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE" OR type STREQUAL "STATIC_LIBRARY")
        target_compile_options(${target} PRIVATE -include ${AVIWRITER_POSIX_SHIM})
        target_compile_definitions(${target} PRIVATE _FILE_OFFSET_BITS=64)
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER CALL aviwriter_windows_test_settings)
endif()

if(WIN32)
  # Shown as skipped, with the reason, where the Linux build runs them.
  foreach(skipped
      "package_consumer_relocated|installs the package and builds consumers with the Linux layout and compiler"
      "package_consumer_deb|builds a Debian package and consumers with the Linux layout and compiler"
      "exports_only_the_class|reads the export table with nm -D, an ELF tool")
    string(REPLACE "|" ";" parts "${skipped}")
    list(GET parts 0 name)
    list(GET parts 1 reason)
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "skipped on Windows: ${reason}")
    set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "skipped on Windows")
  endforeach()
endif()
