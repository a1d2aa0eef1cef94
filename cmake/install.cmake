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
