# Install rules and the Debian package (cpack -G DEB, or the `package` target).
#
# The package ships the binary, the manual pages, the service unit, a README and the
# examples. It installs no /etc/ferrox/ferrox.json on purpose: any configuration we could
# ship would name addresses of some other host, and one that happened to validate would start
# serving traffic the operator never asked for. The postinst only prepares the system user
# and an empty /etc/ferrox.

include(GNUInstallDirs)

set(FERROX_PKG_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

install(TARGETS ferrox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${FERROX_PKG_SOURCE_DIR}/doc/ferrox.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${FERROX_PKG_SOURCE_DIR}/doc/ferrox.json.5
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
# The unit names /usr/bin/ferrox, which is where the package puts the binary.
install(FILES ${FERROX_PKG_SOURCE_DIR}/packaging/ferrox.service
        DESTINATION lib/systemd/system)
install(FILES ${FERROX_PKG_SOURCE_DIR}/packaging/README DESTINATION ${CMAKE_INSTALL_DOCDIR})
# USE_SOURCE_PERMISSIONS keeps the example scripts executable.
install(DIRECTORY ${FERROX_PKG_SOURCE_DIR}/examples/
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples USE_SOURCE_PERMISSIONS
        PATTERN "__pycache__" EXCLUDE)
install(FILES ${FERROX_PKG_SOURCE_DIR}/packaging/ferrox-transparent.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/transparent)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "ferrox")
set(CPACK_PACKAGE_VENDOR "ferrox developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "TCP gateway for connections from trusted PROXY protocol front proxies")
set(CPACK_PACKAGE_VERSION "0.8.0~rc1")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME "ferrox")
set(CPACK_DEBIAN_PACKAGE_VERSION "0.8.0~rc1")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ferrox developers <ferrox@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The synopsis line comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the long text.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "ferrox accepts TCP connections from trusted front proxies that start with a
PROXY protocol version 1 line, checks the proxy, the line and the named
destination against its allow lists, and relays the connection to that
destination, either from its own address or transparently from the client's
address. It serves health, readiness and Prometheus metrics on a loopback
admin port and logs JSON lines.
.
No configuration is installed: see /usr/share/doc/ferrox/README.")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.org/ferrox")
# Library dependencies come from dpkg-shlibdeps; adduser is for the postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "iptables, iproute2")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${FERROX_PKG_SOURCE_DIR}/packaging/debian/postinst
    ${FERROX_PKG_SOURCE_DIR}/packaging/debian/prerm
    ${FERROX_PKG_SOURCE_DIR}/packaging/debian/postrm)
# Maintainer scripts must be executable whatever the checkout's modes are.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
