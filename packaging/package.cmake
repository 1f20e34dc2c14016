# Install rules and the two Debian packages (CPack DEB, one per component):
# - tarn-agent (component "agent"): the program in /usr/bin, the example
#   configurations in /etc/tarn (conffiles, mode 0640: they hold secrets;
#   postinst gives them to root:tarn), the systemd units, and the maintainer
#   scripts that create the tarn user;
# - tarn-tools (component "tools"): the local emulators of LUM, the source
#   stores and the control plane, for trials and tests only; a production
#   host needs none of them.
# `scripts/package.sh` (make package) builds both from a Release build.

set(TARN_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS tarn-agent RUNTIME DESTINATION bin COMPONENT agent)
install(TARGETS lum_emulator source_emulator control_plane_emulator
        RUNTIME DESTINATION bin COMPONENT tools)

install(FILES ${TARN_PACKAGING_DIR}/conf/agent.conf
        DESTINATION /etc/tarn
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
        COMPONENT agent)
install(FILES ${TARN_PACKAGING_DIR}/conf/master/agent.conf
        DESTINATION /etc/tarn/master
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
        COMPONENT agent)
install(FILES ${TARN_PACKAGING_DIR}/conf/worker-1/agent.conf
        DESTINATION /etc/tarn/worker-1
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
        COMPONENT agent)

install(FILES ${TARN_PACKAGING_DIR}/systemd/tarn-agent.service
              ${TARN_PACKAGING_DIR}/systemd/tarn-master.service
              ${TARN_PACKAGING_DIR}/systemd/tarn-worker@.service
        DESTINATION /lib/systemd/system
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        COMPONENT agent)

install(FILES ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION share/doc/tarn-agent
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        COMPONENT agent)
install(FILES ${CMAKE_SOURCE_DIR}/examples/agent.conf
        DESTINATION share/doc/tarn-agent/examples
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        COMPONENT agent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarn-agent)
set(CPACK_PACKAGE_VENDOR "Tarn")
set(CPACK_PACKAGE_CONTACT "Tarn maintainers <tarn@example.com>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL agent tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TARN_PRODUCT_URL}")
# Library dependencies come from the binaries (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME tarn-agent)
set(CPACK_COMPONENT_AGENT_DESCRIPTION
    "On-premises agent of an object-storage migration service\n\
tarn-agent copies objects from S3-protocol and other object stores and from HTTP\n\
URLs into LUM, as the master of a migration (jobs, object lists, task pool),\n\
as a worker, or both. Ships systemd units for each role.")
# adduser runs in postinst.
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA
    ${TARN_PACKAGING_DIR}/debian/conffiles
    ${TARN_PACKAGING_DIR}/debian/postinst
    ${TARN_PACKAGING_DIR}/debian/prerm
    ${TARN_PACKAGING_DIR}/debian/postrm)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tarn-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "Local emulators for trying and testing tarn-agent\n\
lum_emulator, source_emulator and control_plane_emulator: local stand-ins\n\
for LUM, the source object stores and the migration control plane, for\n\
trials and tests on one machine. Not needed on production hosts.")
include(CPack)
