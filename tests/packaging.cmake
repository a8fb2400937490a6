if(NOT WIN32)
  # Hosts built against the installed tree: moved after installing, and unpacked from the Debian package.
  foreach(mode relocated deb)
    set(name package_consumer_${mode})
    add_test(NAME ${name}
      COMMAND ${CMAKE_COMMAND} -DMODE=${mode} -DPROJECT_BINARY_DIR=${PROJECT_BINARY_DIR}
              -DCONSUMER_SOURCE=${CMAKE_CURRENT_SOURCE_DIR}/consumer -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/${name}
              -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -DVERSION=${PROJECT_VERSION}
              -P ${CMAKE_CURRENT_SOURCE_DIR}/scripts/consumer.cmake)
  endforeach()
  # Both install the same build tree: one at a time.
  set_tests_properties(package_consumer_relocated package_consumer_deb PROPERTIES RESOURCE_LOCK install_tree)
  add_test(NAME exports_only_the_class
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:aviwriter> -P ${CMAKE_CURRENT_SOURCE_DIR}/scripts/exports.cmake)
  # Hosts compile the class's size and calls in: the library keeps the ABI of its major version. The
  # check reads the ABI from debug information: a build type without it (Release, MinSizeRel) gets a
  # copy of the library built for the check from the same sources and flags, with it.
  string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
  if(" ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}} " MATCHES " -g")
    set(abi_library aviwriter)
  else()
    set(abi_library aviwriter_abi)
    get_target_property(sources aviwriter_obj SOURCES)
    list(TRANSFORM sources PREPEND ${PROJECT_SOURCE_DIR}/)
    add_library(aviwriter_abi SHARED ${sources})
    foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS LINK_LIBRARIES CXX_VISIBILITY_PRESET
                     VISIBILITY_INLINES_HIDDEN)
      get_target_property(value aviwriter_obj ${property})
      if(value)
        set_property(TARGET aviwriter_abi PROPERTY ${property} ${value})
      endif()
    endforeach()
    foreach(property LINK_OPTIONS LINK_DEPENDS VERSION SOVERSION)
      get_target_property(value aviwriter ${property})
      if(value)
        set_property(TARGET aviwriter_abi PROPERTY ${property} ${value})
      endif()
    endforeach()
    target_compile_options(aviwriter_abi PRIVATE -g)
    # The same file name and SONAME as the library, in a directory of its own.
    set_target_properties(aviwriter_abi PROPERTIES OUTPUT_NAME aviwriter
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/abi-library)
  endif()
  add_test(NAME abi_of_the_major_version
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:${abi_library}> -DHEADER=${PROJECT_SOURCE_DIR}/Src/AVIWriter.h
            -DDUMP_DIR=${CMAKE_CURRENT_SOURCE_DIR}/abi -DVERSION=${PROJECT_VERSION} -DMAJOR=${PROJECT_VERSION_MAJOR}
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/abi -P ${CMAKE_CURRENT_SOURCE_DIR}/scripts/abi.cmake)
endif()
