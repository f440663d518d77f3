# Install rules and the Debian package (cpack -G DEB, or the `package` target).
#
# The package ships the binary, the manual pages, the service unit, a README and the
# examples. It installs no /etc/ferrox/ferrox.json on purpose: any configuration we could
# ship would name addresses of some other host, and one that happened to validate would start
# serving traffic the operator never asked for. The postinst only prepares the system user
# and an empty /etc/ferrox.

include(GNUInstallDirs)

# Folders made on the way to an installed file get the usual mode, not one from the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(FERROX_PKG_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

install(TARGETS ferrox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The compiler's identification notes are of no use in an installed binary; the debug
# information goes with CPACK_STRIP_FILES.
if(CMAKE_STRIP)
  install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/ferrox\"
                RESULT_VARIABLE rc)
                if(rc)
                  message(FATAL_ERROR \"strip --remove-section=.comment failed: \${rc}\")
                endif()")
endif()

# Installs SOURCE as DESTINATION/NAME.gz, compressed with gzip -9n (no name or time in the
# header, so the same text gives the same bytes), as Debian wants manual pages and
# changelogs. Compressed at install time, so the package always holds the current text.
function(ferrox_install_gzip source destination name)
  install(CODE "
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}\")
    file(MAKE_DIRECTORY \"\${dir}\")
    message(STATUS \"Installing: \${dir}/${name}.gz\")
    execute_process(COMMAND gzip -9n -c \"${source}\" OUTPUT_FILE \"\${dir}/${name}.gz\"
                    RESULT_VARIABLE rc)
    if(rc)
      message(FATAL_ERROR \"gzip ${source} failed: \${rc}\")
    endif()
    file(CHMOD \"\${dir}/${name}.gz\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)")
endfunction()

ferrox_install_gzip(${FERROX_PKG_SOURCE_DIR}/doc/ferrox.1 ${CMAKE_INSTALL_MANDIR}/man1 ferrox.1)
ferrox_install_gzip(${FERROX_PKG_SOURCE_DIR}/doc/ferrox.json.5 ${CMAKE_INSTALL_MANDIR}/man5
                    ferrox.json.5)
# A native package (no Debian revision): its changelog is changelog.gz, not changelog.Debian.gz.
ferrox_install_gzip(${FERROX_PKG_SOURCE_DIR}/packaging/debian/changelog ${CMAKE_INSTALL_DOCDIR}
                    changelog)
install(FILES ${FERROX_PKG_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${FERROX_PKG_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ferrox)
# The unit names /usr/bin/ferrox, which is where the package puts the binary.
install(FILES ${FERROX_PKG_SOURCE_DIR}/packaging/ferrox.service
        DESTINATION lib/systemd/system)
install(FILES ${FERROX_PKG_SOURCE_DIR}/packaging/README DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${FERROX_PKG_SOURCE_DIR}/packaging/ferrox.socket
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# USE_SOURCE_PERMISSIONS keeps the example scripts executable; the modes are then made
# 0755 and 0644 whatever the checkout's umask gave them.
install(DIRECTORY ${FERROX_PKG_SOURCE_DIR}/examples/
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples USE_SOURCE_PERMISSIONS
        PATTERN "__pycache__" EXCLUDE)
install(CODE "execute_process(COMMAND chmod -R u=rwX,go=rX
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/examples\"
                RESULT_VARIABLE rc)
              if(rc)
                message(FATAL_ERROR \"chmod of the examples failed: \${rc}\")
              endif()")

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
    "ferrox accepts TCP connections from trusted front proxies and load balancers
that start with a PROXY protocol header (version 1 or 2), checks the proxy,
the header and the named destination against its allow lists, and relays the
connection to that destination or to a fixed backend, either from its own
address or transparently from the client's address. It serves health,
readiness and Prometheus metrics on a loopback admin port and logs JSON
lines.
.
No configuration is installed: see /usr/share/doc/ferrox/README.")
# No Homepage field: the project has no public home page yet.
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
