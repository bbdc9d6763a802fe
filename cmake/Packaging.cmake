# What `cmake --install` and `cpack -G DEB` put where.
#
# Under any prefix: bin/zne-host and bin/tq8240r-sim; the plug-in and the stand-in framework
# library in lib/zne-host/, a folder of the package's own off the system's library path, found
# through a RUNPATH relative to the binary; man pages; the sample config and the systemd unit in
# share/doc/zne-host/examples (a plain install has no conffile handling, so it never writes
# etc/: a reinstall would overwrite what the admin changed). The Debian package adds
# /etc/zne-host/ (conffiles) and the unit in the systemd unit folder.
include(GNUInstallDirs)

set(ZNE_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/zne-host)

set_target_properties(zne-host PROPERTIES INSTALL_RPATH "$ORIGIN/../${ZNE_PRIVATE_LIBDIR}")
install(TARGETS zne-host tq8240r-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tq8240r zne_framework LIBRARY DESTINATION ${ZNE_PRIVATE_LIBDIR})

install(FILES deploy/site.json deploy/settings.json deploy/zne-host.service
  DESTINATION ${ZNE_DOCDIR}/examples)
install(FILES deploy/copyright DESTINATION ${ZNE_DOCDIR})

# Man pages, from each program's --help and --version (Debian's help2man), so that they say what
# the programs do.
find_program(HELP2MAN help2man)
if(HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
  set(man_pages)
  foreach(program zne-host tq8240r-sim)
    if(program STREQUAL zne-host)
      set(summary "poll TQ8240R monitoring units through their driver plug-in")
    else()
      set(summary "a simulated TQ8240R unit serving Modbus TCP")
    endif()
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${HELP2MAN} --no-info --section=1 --name=${summary} --output=${page}
        $<TARGET_FILE:${program}>
      COMMAND gzip -9nf ${page}
      DEPENDS ${program}
      COMMENT "Writing the man page of ${program}"
      VERBATIM)
    list(APPEND man_pages ${page}.gz)
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "No man pages: help2man is missing (scripts/deps.sh installs it)")
endif()

# ---------------------------------------------------------------------------------------------
# The Debian package: `cpack -G DEB` in the build folder makes zne-host_<version>_<arch>.deb.
set(ZNE_PACKAGE_MAINTAINER "zne-host maintainers <maintainers@zne-host.invalid>"
  CACHE STRING "The Maintainer field of the Debian package")
# What only the package installs, with absolute paths: the config under /etc (conffiles) and
# the unit in the systemd unit folder.
install(FILES deploy/site.json deploy/settings.json DESTINATION /etc/zne-host
  COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES deploy/zne-host.service DESTINATION /lib/systemd/system
  COMPONENT deb EXCLUDE_FROM_ALL)
configure_file(deploy/changelog.in ${PROJECT_BINARY_DIR}/deb/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/deb/changelog.gz
  COMMAND gzip -9nkf ${PROJECT_BINARY_DIR}/deb/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/deb/changelog VERBATIM)
add_custom_target(deb_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/deb/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/deb/changelog.gz DESTINATION ${ZNE_DOCDIR}
  COMPONENT deb EXCLUDE_FROM_ALL)
file(WRITE ${PROJECT_BINARY_DIR}/deb/conffiles "/etc/zne-host/site.json\n/etc/zne-host/settings.json\n")
foreach(script postinst prerm postrm)
  file(COPY deploy/${script} DESTINATION ${PROJECT_BINARY_DIR}/deb
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
endforeach()

set(CPACK_PACKAGE_NAME zne-host)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ZNE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "poller of TQ8240R environmental monitoring units")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "zne-host loads the tq8240r.so device-driver plug-in as the monitoring\n\
controller does and polls TQ8240R units over Modbus TCP or a serial line,\n\
with history in SQLite, a record cache and a Prometheus metrics endpoint.\n\
It runs as a systemd service (zne-host.service) from\n\
/etc/zne-host/site.json. tq8240r-sim is a simulated unit.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified deb)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The private folder holds the framework library the binaries need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/standin)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/deb/conffiles
  ${PROJECT_BINARY_DIR}/deb/postinst ${PROJECT_BINARY_DIR}/deb/prerm
  ${PROJECT_BINARY_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
