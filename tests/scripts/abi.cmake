# The built library against the ABI dumps of its major version's releases that added to the interface
# (the first, and each minor version with new members): a change that would break hosts built against
# any of them fails here, until the major version goes up with a dump of its own. With UPDATE=ON it writes
# the dump of VERSION instead (when a major version is released, or a minor one adds members).
# Inputs: LIBRARY, HEADER, DUMP_DIR, VERSION, MAJOR, WORK_DIR, UPDATE.
cmake_minimum_required(VERSION 3.25)

find_program(ABI_DUMPER abi-dumper)
find_program(ABI_CHECKER abi-compliance-checker)
if(NOT ABI_DUMPER OR NOT ABI_CHECKER)
  message(FATAL_ERROR "abi-dumper and abi-compliance-checker are needed (Debian packages of the same names)")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
# Only the installed header is the interface: types the library keeps to itself may change at will.
file(COPY ${HEADER} DESTINATION ${WORK_DIR}/public)
if(UPDATE)
  set(out ${DUMP_DIR}/aviwriter-${VERSION}.dump)
else()
  set(out ${WORK_DIR}/built.dump)
endif()
execute_process(COMMAND ${ABI_DUMPER} ${LIBRARY} -o ${out} -lver ${VERSION} -public-headers ${WORK_DIR}/public
                RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(rc)
  message(FATAL_ERROR "abi-dumper failed: ${output}")
endif()
if(UPDATE)
  return()
endif()
if(NOT EXISTS ${DUMP_DIR}/aviwriter-${MAJOR}.0.0.dump)
  message(FATAL_ERROR "no ABI dump of ${MAJOR}.0.0 in ${DUMP_DIR}: a new major version keeps one (UPDATE=ON)")
endif()
file(GLOB references ${DUMP_DIR}/aviwriter-${MAJOR}.*.dump)
foreach(reference ${references})
  string(REGEX REPLACE ".*aviwriter-([0-9.]+)\\.dump$" "\\1" released "${reference}")
  if(released VERSION_GREATER VERSION)
    continue()
  endif()
  execute_process(COMMAND ${ABI_CHECKER} -l aviwriter -old ${reference} -new ${out}
                          -report-path ${WORK_DIR}/report-${released}.html
                  RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(rc)
    message(FATAL_ERROR "version ${VERSION} breaks the ABI of ${released} (${WORK_DIR}/report-${released}.html):\n${output}")
  endif()
endforeach()
