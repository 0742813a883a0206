# Debian packages with CPack (cpack -G DEB in the build directory): one
# package per install component, dependencies found by dpkg-shlibdeps.
# Configure with -DCMAKE_INSTALL_PREFIX=/usr; scripts/package builds them for
# the host and for armhf and checks them.
set(CPACK_PACKAGE_NAME uisvr)
set(CPACK_PACKAGE_VENDOR "uisvr developers")
set(CPACK_PACKAGE_CONTACT "uisvr developers <uisvr-dev@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service phone runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
endif()

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME uisvr)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_SERVICE_DESCRIPTION "User-interface server of a VoIP handset
uisvr owns the handset's colour display and keypad and lends both to client
applications over the Unix socket /tmp/uisvr.0. The package holds the
service, the client tool uictl, the registry tool uisvr-registry, a systemd
unit, an init script and the udev rules of the handset's devices. The
service runs as the system user uisvr; its clients are the members of the
group uisvr.")
# The maintainer scripts make the system user (adduser) and register the init
# script; they are installed executable whatever their mode in the checkout.
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/conffiles ${CMAKE_SOURCE_DIR}/packaging/postinst
    ${CMAKE_SOURCE_DIR}/packaging/prerm ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The phone application: the service's client, and the driver of a SIP user
# agent (baresip) it starts itself; without baresip it runs as a model of a
# phone ("demo"), so the agent is recommended, not required: a handset maker
# may ship its own telephony application instead. It uses the service's
# group and unit, so it depends on the service of the same build. The client
# library is linked in statically.
set(CPACK_DEBIAN_PHONE_PACKAGE_NAME uiphone)
set(CPACK_DEBIAN_PHONE_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PHONE_DESCRIPTION "Phone application of the uisvr handset user-interface service
uiphone draws the handset's phone screens on the uisvr service (idle, dial,
calls, call history, contacts, settings) and places and answers real calls
through the SIP user agent baresip, which it starts and drives over its
control socket. Without baresip it runs in a demonstration mode in which calls
are a model. The package holds the program, its manual page, a systemd unit
and an init script, both started after the service's. It runs as the system
user uiphone, a member of the group uisvr.")
set(CPACK_DEBIAN_PHONE_PACKAGE_DEPENDS "adduser, uisvr (= ${PROJECT_VERSION}-1)")
set(CPACK_DEBIAN_PHONE_PACKAGE_RECOMMENDS baresip-core)
set(CPACK_DEBIAN_PHONE_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/uiphone/conffiles ${CMAKE_SOURCE_DIR}/packaging/uiphone/postinst
    ${CMAKE_SOURCE_DIR}/packaging/uiphone/prerm ${CMAKE_SOURCE_DIR}/packaging/uiphone/postrm)
set(CPACK_DEBIAN_PHONE_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libuiclient${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Client library of the uisvr handset user-interface service
Builds the command frames of the uisvr socket protocol and takes the
service's packets out of the received bytes.")
# Its shlibs file, and the ldconfig trigger a shared library's package needs.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/triggers)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libuiclient-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "Client library of the uisvr service: development files
The header, the static library and the pkg-config file (uiclient) for
building clients of the uisvr handset user-interface service.")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libuiclient${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}-1)")

# Each package's copyright and change log, as Debian wants them.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
                   COMMAND ${GZIP_PROGRAM} -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/changelog.Debian
                           > ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
                   DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog.Debian VERBATIM)
foreach(comp service phone runtime dev)
  string(TOUPPER ${comp} COMP)
  set(pkg ${CPACK_DEBIAN_${COMP}_PACKAGE_NAME})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg} COMPONENT ${comp})
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg} COMPONENT ${comp})
endforeach()
add_custom_target(uisvr_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)

# Every file of a package gets the time of the last commit (SOURCE_DATE_EPOCH).
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_mtime.cmake)

include(CPack)
