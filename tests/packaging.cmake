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
  # Hosts compile the class's size and calls in: the library keeps the ABI of its major version.
  add_test(NAME abi_of_the_major_version
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:aviwriter> -DHEADER=${PROJECT_SOURCE_DIR}/Src/AVIWriter.h
            -DDUMP_DIR=${CMAKE_CURRENT_SOURCE_DIR}/abi -DVERSION=${PROJECT_VERSION} -DMAJOR=${PROJECT_VERSION_MAJOR}
            -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/abi -P ${CMAKE_CURRENT_SOURCE_DIR}/scripts/abi.cmake)
endif()
