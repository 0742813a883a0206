# What `cmake --install` puts on a system (DESTDIR and CMAKE_INSTALL_PREFIX
# honoured), in three components that become the Debian packages:
#   service  the service, the tools, their manual pages, the systemd unit and
#            the init script
#   runtime  the client library's shared object
#   dev      the client library's header, static library and pkg-config file
# The simulator tool (with its page, built into it) belongs to development
# hosts only; its sample pictures are written by `uisvr-sim init`, not installed.

install(TARGETS uisvr RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT service)
install(TARGETS uictl uisvr-registry RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT service)
if(NOT CMAKE_CROSSCOMPILING)
  install(TARGETS uisvr-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT service)
endif()

# Manual pages, compressed without names or times (gzip -n) so that packages
# stay reproducible. A program added later installs its page by naming it in
# uisvr_install_man (see uiphone below).
find_program(GZIP_PROGRAM gzip REQUIRED)
add_custom_target(uisvr_man ALL)
function(uisvr_install_man page)
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${name})
  set(out ${CMAKE_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                     COMMAND ${GZIP_PROGRAM} -9 -n -c ${page} > ${out}
                     DEPENDS ${page} VERBATIM)
  add_custom_target(uisvr_man_${name} DEPENDS ${out})
  add_dependencies(uisvr_man uisvr_man_${name})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT service)
endfunction()
uisvr_install_man(${CMAKE_SOURCE_DIR}/docs/man/uisvr.8)
uisvr_install_man(${CMAKE_SOURCE_DIR}/docs/man/uictl.1)
uisvr_install_man(${CMAKE_SOURCE_DIR}/docs/man/uisvr-registry.1)

# The reference application: installed with the tools when it is built.
if(TARGET uiphone)
  install(TARGETS uiphone RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT service)
  if(EXISTS ${CMAKE_SOURCE_DIR}/docs/man/uiphone.1)
    uisvr_install_man(${CMAKE_SOURCE_DIR}/docs/man/uiphone.1)
  endif()
endif()

# Supervision: a systemd unit and, for BusyBox or SysV init, an init script.
# Both live outside the prefix's tree the way the system expects them.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(UISVR_SYSTEMD_UNIT_DIR /lib/systemd/system CACHE PATH "Where the systemd unit goes")
else()
  set(UISVR_SYSTEMD_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system CACHE PATH "Where the systemd unit goes")
endif()
set(UISVR_SBIN ${CMAKE_INSTALL_FULL_SBINDIR})
configure_file(${CMAKE_SOURCE_DIR}/packaging/uisvr.service.in ${CMAKE_BINARY_DIR}/packaging/uisvr.service @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/uisvr.init.in ${CMAKE_BINARY_DIR}/packaging/uisvr.init @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/uisvr.service DESTINATION ${UISVR_SYSTEMD_UNIT_DIR} COMPONENT service)
install(PROGRAMS ${CMAKE_BINARY_DIR}/packaging/uisvr.init DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d
        RENAME uisvr COMPONENT service)

# The client library: static and shared, one header, a pkg-config file.
install(TARGETS uiclient ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(TARGETS uiclient_shared
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_SKIP)
install(TARGETS uiclient_shared
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev NAMELINK_ONLY)
install(FILES ${CMAKE_SOURCE_DIR}/src/client/uiclient.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
configure_file(${CMAKE_SOURCE_DIR}/packaging/uiclient.pc.in ${CMAKE_BINARY_DIR}/packaging/uiclient.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/uiclient.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
