# Install rules and the Debian package (CPack DEB) of tarn-agent: the program
# and the three emulators in /usr/bin, the example configurations in /etc/tarn
# (conffiles, mode 0640: they hold secrets; postinst gives them to root:tarn),
# the systemd units, and the maintainer scripts that create the tarn user.
# `scripts/package.sh` (make package) builds it from a Release build.

set(TARN_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS tarn-agent lum_emulator source_emulator control_plane_emulator
        RUNTIME DESTINATION bin)

install(FILES ${TARN_PACKAGING_DIR}/conf/agent.conf
        DESTINATION /etc/tarn
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${TARN_PACKAGING_DIR}/conf/master/agent.conf
        DESTINATION /etc/tarn/master
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${TARN_PACKAGING_DIR}/conf/worker-1/agent.conf
        DESTINATION /etc/tarn/worker-1
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)

install(FILES ${TARN_PACKAGING_DIR}/systemd/tarn-agent.service
              ${TARN_PACKAGING_DIR}/systemd/tarn-master.service
              ${TARN_PACKAGING_DIR}/systemd/tarn-worker@.service
        DESTINATION /lib/systemd/system
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(FILES ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION share/doc/tarn-agent
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${CMAKE_SOURCE_DIR}/examples/agent.conf
        DESTINATION share/doc/tarn-agent/examples
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarn-agent)
set(CPACK_PACKAGE_VENDOR "Tarn")
set(CPACK_PACKAGE_CONTACT "Tarn maintainers <tarn@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "On-premises agent of an object-storage migration service")
set(CPACK_PACKAGE_DESCRIPTION
    "tarn-agent copies objects from S3-protocol and other object stores and from HTTP\n\
URLs into LUM, as the master of a migration (jobs, object lists, task pool),\n\
as a worker, or both. Ships systemd units for each role and the local\n\
emulators of LUM, the sources and the control plane used for testing.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TARN_PRODUCT_URL}")
# Library dependencies come from the binaries (dpkg-shlibdeps); adduser runs
# in postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TARN_PACKAGING_DIR}/debian/conffiles
    ${TARN_PACKAGING_DIR}/debian/postinst
    ${TARN_PACKAGING_DIR}/debian/prerm
    ${TARN_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
