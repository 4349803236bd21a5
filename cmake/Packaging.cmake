# Debian packages made with CPack, one per install component:
#
#   vemlo-relayd     the headless relay, its man page, its systemd unit (with
#                    a cluster node's drop-in and a Grafana dashboard as
#                    examples), and maintainer scripts that create the
#                    vemlo-relay system user and /var/lib/vemlo-relay (kept on
#                    removal)
#   vemlo-relay-gui  the control panel, its desktop entry and icons
#
# Both carry the copyright file and a changelog; dependencies come from
# dpkg-shlibdeps. Build them from a configured and built tree with
#
#   cpack --config build/CPackConfig.cmake -B build/packages
#
# (packaging/tests/package_test.sh does, and checks them).
include(GNUInstallDirs)

set(VEMLO_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)

# The changelog, compressed without name or time stamp so builds agree.
configure_file(${VEMLO_DEBIAN_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog
  COMMENT "Compressing the package changelog")
add_custom_target(vemlo_package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)

set(VEMLO_PACKAGES vemlo-relayd)
if(TARGET vemlo-relay-gui)
  list(APPEND VEMLO_PACKAGES vemlo-relay-gui)
endif()
foreach(package IN LISTS VEMLO_PACKAGES)
  install(FILES ${VEMLO_DEBIAN_DIR}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${package})
endforeach()

# For running several relays: the unit's drop-in for a cluster node and the
# Grafana dashboard over the relay's metrics, as examples beside the docs.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/cluster.conf.example
              ${PROJECT_SOURCE_DIR}/packaging/grafana/vemlo-relay-dashboard.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vemlo-relayd/examples COMPONENT vemlo-relayd)

# The systemd unit names the program by its installed path, which is only
# known at install time (CPack installs under /usr, a plain install under
# CMAKE_INSTALL_PREFIX). Units live in /lib/systemd/system on Debian 12.
install(CODE "
  set(VEMLO_RELAYD_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vemlo-relayd\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/systemd/vemlo-relayd.service.in\"
                 \"${CMAKE_BINARY_DIR}/packaging/systemd/vemlo-relayd.service\" @ONLY)
  file(INSTALL \"${CMAKE_BINARY_DIR}/packaging/systemd/vemlo-relayd.service\"
       DESTINATION \"/lib/systemd/system\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
" COMPONENT vemlo-relayd)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vemlo-relay)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vemlo relay team")
set(CPACK_PACKAGE_CONTACT "Vemlo relay team <relay-team@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# With DESTDIR staging CPack installs under CPACK_INSTALL_PREFIX instead.
set(CPACK_INSTALL_PREFIX /usr)
# The unit's absolute destination needs DESTDIR staging.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${VEMLO_PACKAGES})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE vemlo-relay)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_VEMLO-RELAYD_PACKAGE_NAME vemlo-relayd)
set(CPACK_DEBIAN_VEMLO-RELAYD_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_VEMLO-RELAYD_PACKAGE_CONTROL_EXTRA
    "${VEMLO_DEBIAN_DIR}/vemlo-relayd/postinst;${VEMLO_DEBIAN_DIR}/vemlo-relayd/postrm")
set(CPACK_DEBIAN_VEMLO-RELAYD_DESCRIPTION
    "private relay server for Vemlo remote connections (headless)
Hosts register under their numeric id over QUIC, clients ask for that id, and
the relay forwards the session's end-to-end encrypted datagrams between them.
This package holds the vemlo-relayd program with its key management command,
a systemd unit and its manual page, and creates the vemlo-relay system user.")

set(CPACK_DEBIAN_VEMLO-RELAY-GUI_PACKAGE_NAME vemlo-relay-gui)
set(CPACK_DEBIAN_VEMLO-RELAY-GUI_DESCRIPTION
    "control panel for the Vemlo relay server
A desktop window that starts and stops a Vemlo relay, sets its UDP port, shows
the address and PIN to hand to users and the live counts of hosts and
sessions, with an event log. Includes the desktop entry and icons.")

include(CPack)

if(VEMLO_BUILD_TESTS AND TARGET vemlo-relay-gui)
  # Builds both packages, checks them with dpkg-deb and lintian, and runs the
  # packaged vemlo-relayd against the quic-go peer. cpack strips and packs
  # the whole tree, so nothing else runs beside it.
  add_test(NAME vemlo_packages
    COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/tests/package_test.sh
            ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/tests/interop/bin/quicgo_peer ${PROJECT_VERSION})
  set_tests_properties(vemlo_packages PROPERTIES LABELS "package" TIMEOUT 600 RUN_SERIAL TRUE)
endif()
