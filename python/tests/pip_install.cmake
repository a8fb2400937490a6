# `pip install --no-build-isolation .` from the checkout, with Debian's tools and no package index, into a
# scratch directory; the installed package then records a frame without LD_LIBRARY_PATH.
# Inputs: PYTHON, SOURCE_DIR, WORK_DIR.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
# Four compile jobs: the rest of the suite runs beside it.
execute_process(COMMAND ${CMAKE_COMMAND} -E env AVIWRITER_PYTHON_BUILD_DIR=${WORK_DIR}/build PIP_NO_INDEX=1
                        CMAKE_BUILD_PARALLEL_LEVEL=4
                        PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
                        ${PYTHON} -m pip install --no-build-isolation --no-deps --target ${WORK_DIR}/site ${SOURCE_DIR}
                RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(rc)
  message(FATAL_ERROR "pip install failed (${rc}):\n${output}")
endif()
set(script "import aviwriter, sys
assert aviwriter.__file__.startswith(sys.argv[1]), aviwriter.__file__
with aviwriter.Writer(sys.argv[2], width=64, height=48, fourcc='YUY2', rate=25) as writer:
    writer.write_video(writer.frame_buffer())
report = aviwriter.check(sys.argv[2])
assert report['state'] == 'whole' and report['video']['frames'] == 1, report
")
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH PYTHONPATH=${WORK_DIR}/site
                        ${PYTHON} -c "${script}" ${WORK_DIR}/site ${WORK_DIR}/pip-host.avi
                WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(rc)
  message(FATAL_ERROR "the pip-installed module failed:\n${output}")
endif()
