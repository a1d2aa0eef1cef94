# The Debian package: `cmake --build <build> --target package` writes velmorin_<version>_<arch>.deb
# with the binary, the systemd unit and the manual page (see install.cmake), the example
# configuration as the conffile /etc/velmorin/config.yaml, the copyright file, changelog and
# lintian overrides, and the maintainer scripts of contrib/debian/. Its Depends come from
# dpkg-shlibdeps (dpkg-dev) run on the binary.

set(VELMORIN_PACKAGE_MAINTAINER "velmorin maintainers <maintainers@example.org>"
    CACHE STRING "Maintainer named in the Debian package")

# Only the package carries a configuration file: `cmake --install` must not replace one in use.
# Not readable by others before postinst hands it to the velmorin group.
install(FILES config.example.yaml DESTINATION /etc/velmorin RENAME config.yaml
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ COMPONENT debian EXCLUDE_FROM_ALL)
# What Debian asks of every package: the licence (LICENSE, Apache-2.0, whose text Debian keeps in
# /usr/share/common-licenses) and the changelog, and why lintian may pass what it questions.
install(FILES contrib/debian/copyright "${PROJECT_BINARY_DIR}/changelog.gz"
        DESTINATION share/doc/velmorin COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES contrib/debian/lintian-overrides DESTINATION share/lintian/overrides
        RENAME velmorin COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmorin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Everything `cmake --install` installs, and what only the package carries besides.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};velmorin;ALL;/"
                                 "${PROJECT_BINARY_DIR};velmorin;debian;/")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELMORIN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The synopsis, then the extended description, each line under 80 columns once dpkg indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "multi-user CalDAV/CardDAV server
velmorin serves calendars and address books over CalDAV and CardDAV, keeps
them in PostgreSQL and sends invitations by mail. Users, collections and who
may read or write them are set in /etc/velmorin/config.yaml.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst creates the service account with adduser; the libraries are added to this.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS postgresql)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/contrib/debian/conffiles" "${PROJECT_SOURCE_DIR}/contrib/debian/postinst"
    "${PROJECT_SOURCE_DIR}/contrib/debian/prerm" "${PROJECT_SOURCE_DIR}/contrib/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
