# What `cmake --install` puts where. The Debian package (debian/, built with dpkg-buildpackage)
# installs the programs and libraries through this, and places the rest itself with debhelper:
# the config under /etc, the unit, the man pages, the examples and the docs.
#
# Under any prefix: bin/zne-host and bin/tq8240r-sim; the plug-in and the stand-in framework
# library in lib/zne-host/, a folder of the package's own off the system's library path, found
# through a RUNPATH relative to the binary. With ZNE_INSTALL_DATA (the default, off for the
# package): the man pages (docs/man/), and the sample config, the unit, the field map, the alert
# rules and the dashboard in share/doc/zne-host/examples (a plain install has no conffile
# handling, so it never writes etc/: a reinstall would overwrite what the admin changed).
include(GNUInstallDirs)

option(ZNE_INSTALL_DATA "Install the man pages, the examples and the copyright too" ON)

set(ZNE_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/zne-host)

set_target_properties(zne-host PROPERTIES INSTALL_RPATH "$ORIGIN/../${ZNE_PRIVATE_LIBDIR}")
install(TARGETS zne-host tq8240r-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tq8240r zne_framework LIBRARY DESTINATION ${ZNE_PRIVATE_LIBDIR})

if(ZNE_INSTALL_DATA)
  foreach(page zne-host.1 tq8240r-sim.1 zne-host.conf.5 zne-host-fields.5)
    string(REGEX MATCH "[0-9]$" section ${page})
    install(FILES docs/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
  install(FILES deploy/site.json deploy/settings.json deploy/zne-host.service
    deploy/fields/tq8240r-sim.json deploy/prometheus/zne-host-rules.yml
    deploy/prometheus/zne-host-rules.test.yml deploy/grafana/zne-host.json
    deploy/nagios/zne-host.cfg deploy/icinga2/zne-host.conf deploy/web-config.yml
    DESTINATION ${ZNE_DOCDIR}/examples)
  install(FILES debian/copyright DESTINATION ${ZNE_DOCDIR})
endif()
