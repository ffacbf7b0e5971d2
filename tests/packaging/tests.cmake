# The installed tree and the packages, made from this very build.
set(VARNEL_UV_BUNDLED $<IF:$<BOOL:${VARNEL_BUNDLED_UV}>,yes,no>)
add_test(NAME varnel_install_tree
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/packaging/install_test.sh
          ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${VARNEL_APPLICATION_ID} ${VARNEL_UV_BUNDLED}
          $<TARGET_FILE:varnel-medical>)
add_test(NAME varnel_packages
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/packaging/package_test.sh
          ${PROJECT_BINARY_DIR} ${VARNEL_APPLICATION_ID} ${PROJECT_VERSION} ${VARNEL_UV_BUNDLED})
# `cmake --install` writes its manifest into the build folder.
set_tests_properties(varnel_install_tree varnel_packages PROPERTIES
  TIMEOUT 300 RESOURCE_LOCK varnel_build_install)
