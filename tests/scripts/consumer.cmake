# Installs the project as a host gets it and builds two tiny hosts against it: one through CMake's
# find_package, one through pkg-config. Each links only the writer's library, with --as-needed, and
# runs without LD_LIBRARY_PATH, so the installed libraries must find their siblings by themselves.
#   MODE=relocated: `cmake --install` into a scratch prefix, which is then moved elsewhere.
#   MODE=deb:       `cpack -G DEB`, unpacked with `dpkg -x` into a scratch root.
# Inputs: MODE, PROJECT_BINARY_DIR, CONSUMER_SOURCE, WORK_DIR, LIBDIR, VERSION.
cmake_minimum_required(VERSION 3.25)

function(check rc what)
  if(rc)
    message(FATAL_ERROR "${what} failed: ${rc}")
  endif()
endfunction()

# Runs a built host with a clean environment for the loader; it writes a one-frame AVI file.
function(run_host program out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${program} ${out} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE output ERROR_VARIABLE output)
  check("${rc}" "running ${program} (${output})")
  file(SIZE ${out} size)
  if(size LESS 331776)
    message(FATAL_ERROR "${program} wrote a file of ${size} bytes only")
  endif()
endfunction()

# The host through find_package(AVIWriter) and the AVIWriter::aviwriter target.
function(cmake_host prefix)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${WORK_DIR}/cmake-host
                          -DCMAKE_PREFIX_PATH=${prefix} "-DCMAKE_EXE_LINKER_FLAGS=-Wl,--as-needed"
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  check("${rc}" "configuring the CMake host")
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-host RESULT_VARIABLE rc OUTPUT_QUIET)
  check("${rc}" "building the CMake host")
  run_host(${WORK_DIR}/cmake-host/consumer ${WORK_DIR}/cmake-host.avi)
endfunction()

# The host through `pkg-config --cflags --libs aviwriter`, as a Makefile builds it.
function(pkgconfig_host prefix)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  execute_process(COMMAND pkg-config --modversion aviwriter OUTPUT_VARIABLE version RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  check("${rc}" "pkg-config --modversion aviwriter")
  if(NOT version STREQUAL VERSION)
    message(FATAL_ERROR "pkg-config reports version ${version}, the project is ${VERSION}")
  endif()
  execute_process(COMMAND pkg-config --cflags --libs aviwriter OUTPUT_VARIABLE flags RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  check("${rc}" "pkg-config --cflags --libs aviwriter")
  separate_arguments(flags UNIX_COMMAND "${flags}")
  execute_process(COMMAND c++ -std=c++17 ${CONSUMER_SOURCE}/main.cpp -o ${WORK_DIR}/pkgconfig-host
                          -Wl,--as-needed ${flags} -Wl,-rpath,${prefix}/${LIBDIR}
                  RESULT_VARIABLE rc ERROR_VARIABLE errors)
  check("${rc}" "building the pkg-config host (${errors})")
  run_host(${WORK_DIR}/pkgconfig-host ${WORK_DIR}/pkgconfig-host.avi)
endfunction()

# The Python module, where it was built: the installed package imported from the prefix's site directory
# by the interpreter it was built for, without LD_LIBRARY_PATH, records a frame that check() calls whole.
function(python_host prefix)
  if(NOT EXISTS ${PROJECT_BINARY_DIR}/python/interpreter.txt)
    return()
  endif()
  file(READ ${PROJECT_BINARY_DIR}/python/interpreter.txt python)
  set(site ${prefix}/lib/python3/dist-packages)
  foreach(file aviwriter/__init__.py aviwriter/__init__.pyi aviwriter/py.typed)
    if(NOT EXISTS ${site}/${file})
      message(FATAL_ERROR "the package does not install ${file} in ${site}")
    endif()
  endforeach()
  set(script "import aviwriter, sys
assert aviwriter.__file__.startswith(sys.argv[1]), aviwriter.__file__
with aviwriter.Writer(sys.argv[2], width=64, height=48, rate=25) as writer:
    writer.write_video(writer.frame_buffer())
report = aviwriter.check(sys.argv[2])
assert report['state'] == 'whole' and report['video']['frames'] == 1, report
")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH --unset=PYTHONHOME PYTHONPATH=${site}
                          ${python} -c "${script}" ${site} ${WORK_DIR}/python-host.avi
                  WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE output)
  check("${rc}" "importing the installed Python module (${output})")
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
if(MODE STREQUAL "relocated")
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${WORK_DIR}/staged
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  check("${rc}" "install")
  # Nothing may point back at where it was installed.
  file(RENAME ${WORK_DIR}/staged ${WORK_DIR}/moved)
  set(prefix ${WORK_DIR}/moved)
elseif(MODE STREQUAL "deb")
  execute_process(COMMAND cpack -G DEB -B ${WORK_DIR}/cpack --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake
                  RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE output)
  check("${rc}" "cpack -G DEB (${output})")
  file(GLOB packages ${WORK_DIR}/cpack/*.deb)
  list(LENGTH packages count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "cpack made ${count} packages: ${packages}")
  endif()
  execute_process(COMMAND dpkg-deb --field ${packages} Package Version OUTPUT_VARIABLE fields RESULT_VARIABLE rc)
  check("${rc}" "dpkg-deb --field")
  if(NOT fields MATCHES "Package: aviwriter\nVersion: ${VERSION}\n")
    message(FATAL_ERROR "unexpected package fields:\n${fields}")
  endif()
  execute_process(COMMAND dpkg -x ${packages} ${WORK_DIR}/root RESULT_VARIABLE rc)
  check("${rc}" "dpkg -x")
  set(prefix ${WORK_DIR}/root/usr)
  foreach(file bin/aviwrite bin/aviwrite-repair include/AVIWriter/AVIWriter.h include/quillon/String.h
               include/Kiln/File.h ${LIBDIR}/libaviwriter.so.${VERSION} ${LIBDIR}/libquillon.so.${VERSION}
               ${LIBDIR}/libKilnFoundation.so.${VERSION} ${LIBDIR}/cmake/AVIWriter/AVIWriterConfig.cmake
               ${LIBDIR}/pkgconfig/aviwriter.pc)
    if(NOT EXISTS ${prefix}/${file})
      message(FATAL_ERROR "the package does not install ${file}")
    endif()
  endforeach()
  # The installed command runs from the unpacked tree and names the version.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${prefix}/bin/aviwrite --version
                  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE rc)
  check("${rc}" "the packaged aviwrite --version (${output})")
  if(NOT output MATCHES "^aviwrite ${VERSION} ")
    message(FATAL_ERROR "the packaged aviwrite says: ${output}")
  endif()
else()
  message(FATAL_ERROR "MODE must be relocated or deb")
endif()

# Each library names its major version and finds its siblings beside itself.
string(REGEX MATCH "^[0-9]+" major ${VERSION})
foreach(library aviwriter quillon KilnFoundation)
  execute_process(COMMAND readelf -d ${prefix}/${LIBDIR}/lib${library}.so.${VERSION} OUTPUT_VARIABLE dynamic
                  RESULT_VARIABLE rc)
  check("${rc}" "readelf -d lib${library}")
  if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[lib${library}\\.so\\.${major}\\]")
    message(FATAL_ERROR "lib${library} does not name itself lib${library}.so.${major}:\n${dynamic}")
  endif()
  if(NOT library STREQUAL "quillon" AND NOT dynamic MATCHES "\\(RUNPATH\\)[^\n]*\\[\\$ORIGIN\\]")
    message(FATAL_ERROR "lib${library} carries no run path of its own directory:\n${dynamic}")
  endif()
endforeach()

# The GStreamer plugin, where it was built: gst-inspect-1.0 finds it in the prefix's lib/gstreamer-1.0,
# and in the package in GStreamer's own plugin directory.
if(EXISTS ${PROJECT_BINARY_DIR}/gst/libgstaviwriter.so)
  if(MODE STREQUAL "deb")
    execute_process(COMMAND pkg-config --variable=pluginsdir gstreamer-1.0 OUTPUT_VARIABLE pluginsdir
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(plugins ${WORK_DIR}/root${pluginsdir})
  else()
    set(plugins ${prefix}/${LIBDIR}/gstreamer-1.0)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH GST_PLUGIN_SYSTEM_PATH=${plugins}
                          GST_REGISTRY=${WORK_DIR}/registry.bin gst-inspect-1.0 aviwritersink
                  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE rc)
  check("${rc}" "gst-inspect-1.0 aviwritersink from ${plugins} (${output})")
endif()

cmake_host(${prefix})
pkgconfig_host(${prefix})
python_host(${prefix})
