if(NOT WIN32)
  add_test(NAME package_consumer
    COMMAND ${CMAKE_COMMAND} -DPROJECT_BINARY_DIR=${PROJECT_BINARY_DIR}
            -DCONSUMER_SOURCE=${CMAKE_CURRENT_SOURCE_DIR}/consumer -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/consumer -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/scripts/consumer.cmake)
  add_test(NAME exports_only_the_class
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:aviwriter> -P ${CMAKE_CURRENT_SOURCE_DIR}/scripts/exports.cmake)
endif()
