# Run by cpack after staging the files: in the Debian package the plugin goes to GStreamer's system
# plugin directory (pkg-config's pluginsdir), where gst-inspect-1.0 finds it without GST_PLUGIN_PATH.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(plugin "${staged}/${CPACK_AVIWRITER_LIBDIR}/gstreamer-1.0/libgstaviwriter.so")
if(NOT EXISTS "${plugin}")
  return()
endif()
execute_process(COMMAND pkg-config --variable=pluginsdir gstreamer-1.0 OUTPUT_VARIABLE pluginsdir
                RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(rc OR NOT pluginsdir MATCHES "^${CPACK_PACKAGING_INSTALL_PREFIX}/")
  message(FATAL_ERROR "GStreamer's plugin directory (${pluginsdir}) is not below ${CPACK_PACKAGING_INSTALL_PREFIX}")
endif()
file(MAKE_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${pluginsdir}")
file(RENAME "${plugin}" "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${pluginsdir}/libgstaviwriter.so")
file(REMOVE_RECURSE "${staged}/${CPACK_AVIWRITER_LIBDIR}/gstreamer-1.0")
