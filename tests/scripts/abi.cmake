# The built library against the ABI dump of the first release of its major version: a change that would
# break hosts built against that release fails here, until the major version goes up with a dump of its
# own. With UPDATE=ON it writes that dump instead (once, when a major version is released). A minor
# release that adds members may keep a dump of its own (aviwriter-MAJOR.MINOR.0.dump, written by hand
# with abi-dumper): the library is held to every dump of its major version.
# Inputs: LIBRARY, HEADER, DUMP_DIR, VERSION, MAJOR, WORK_DIR, UPDATE.
cmake_minimum_required(VERSION 3.25)

find_program(ABI_DUMPER abi-dumper)
find_program(ABI_CHECKER abi-compliance-checker)
if(NOT ABI_DUMPER OR NOT ABI_CHECKER)
  message(FATAL_ERROR "abi-dumper and abi-compliance-checker are needed (Debian packages of the same names)")
endif()

set(reference ${DUMP_DIR}/aviwriter-${MAJOR}.0.0.dump)
file(REMOVE_RECURSE ${WORK_DIR})
# Only the installed header is the interface: types the library keeps to itself may change at will.
file(COPY ${HEADER} DESTINATION ${WORK_DIR}/public)
if(UPDATE)
  set(out ${reference})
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
if(NOT EXISTS ${reference})
  message(FATAL_ERROR "no ABI dump of ${MAJOR}.0.0 in ${DUMP_DIR}: a new major version keeps one (UPDATE=ON)")
endif()
file(GLOB dumps ${DUMP_DIR}/aviwriter-${MAJOR}.*.dump)
foreach(dump ${dumps})
  get_filename_component(name ${dump} NAME_WLE)
  execute_process(COMMAND ${ABI_CHECKER} -l aviwriter -old ${dump} -new ${out}
                          -report-path ${WORK_DIR}/${name}.html
                  RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(rc)
    message(FATAL_ERROR "version ${VERSION} breaks the ABI of ${dump} (${WORK_DIR}/${name}.html):\n${output}")
  endif()
endforeach()
