# The systemd unit, installed beside the binary. It names the binary by its installed path, which
# is known only while installing: `cmake --install` puts both below CMAKE_INSTALL_PREFIX (the unit
# into <prefix>/lib/systemd/system, which systemd searches for /usr/local), the Debian package below
# /usr (the unit into /lib/systemd/system).
install(CODE "set(velmorin_unit_template \"${PROJECT_SOURCE_DIR}/contrib/velmorin.service\")
set(velmorin_unit \"${PROJECT_BINARY_DIR}/velmorin.service\")")
install(CODE [[
  set(VELMORIN_BINARY "${CMAKE_INSTALL_PREFIX}/bin/velmorin")
  configure_file("${velmorin_unit_template}" "${velmorin_unit}" @ONLY)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(velmorin_unit_dir "/lib/systemd/system")
  else()
    set(velmorin_unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  endif()
  file(INSTALL DESTINATION "${velmorin_unit_dir}" TYPE FILE FILES "${velmorin_unit}")
]])

# The manual page, made from contrib/velmorin.8.in and the configuration table of README.md; the
# same step compresses the changelog that the Debian package carries (see package.cmake).
add_custom_command(
  OUTPUT "${PROJECT_BINARY_DIR}/velmorin.8.gz" "${PROJECT_BINARY_DIR}/changelog.gz"
  COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
          "-DBINARY_DIR=${PROJECT_BINARY_DIR}" "-DPROJECT_VERSION=${PROJECT_VERSION}"
          -P "${PROJECT_SOURCE_DIR}/cmake/debian_docs.cmake"
  DEPENDS "${PROJECT_SOURCE_DIR}/cmake/debian_docs.cmake" "${PROJECT_SOURCE_DIR}/README.md"
          "${PROJECT_SOURCE_DIR}/contrib/velmorin.8.in"
          "${PROJECT_SOURCE_DIR}/contrib/debian/changelog"
  VERBATIM)
add_custom_target(docs ALL DEPENDS "${PROJECT_BINARY_DIR}/velmorin.8.gz"
                                   "${PROJECT_BINARY_DIR}/changelog.gz")
install(FILES "${PROJECT_BINARY_DIR}/velmorin.8.gz" DESTINATION share/man/man8)
