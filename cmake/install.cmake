# What `cmake --install` puts on a system (DESTDIR and CMAKE_INSTALL_PREFIX
# honoured), in four components that become the Debian packages:
#   service  the service, the tools, their manual pages, the systemd unit,
#            the init script, the udev rules of the handset's devices and the
#            documentation (share/doc/uisvr: README.md, docs/*.md)
#   phone    the phone application uiphone, its manual page, its systemd unit
#            and its init script
#   runtime  the client library's shared object
#   dev      the client library's headers, static library, pkg-config file and
#            CMake package
# The simulator tool (with its page, built into it, and its manual page)
# belongs to development hosts only; its sample pictures are written by
# `uisvr-sim init`, not installed.

install(TARGETS uisvr RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT service)
install(TARGETS uictl uisvr-registry RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT service)
if(NOT CMAKE_CROSSCOMPILING)
  install(TARGETS uisvr-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT service)
endif()

# Manual pages, compressed without names or times (gzip -n) so that packages
# stay reproducible. A program added later installs its page by naming it in
# uisvr_install_man (see uiphone below), with its component when it is not the
# service's.
find_program(GZIP_PROGRAM gzip REQUIRED)
add_custom_target(uisvr_man ALL)
function(uisvr_install_man page)
  set(component service)
  if(ARGC GREATER 1)
    set(component ${ARGV1})
  endif()
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${name})
  set(out ${CMAKE_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                     COMMAND ${GZIP_PROGRAM} -9 -n -c ${page} > ${out}
                     DEPENDS ${page} VERBATIM)
  add_custom_target(uisvr_man_${name} DEPENDS ${out})
  add_dependencies(uisvr_man uisvr_man_${name})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()
set(uisvr_man_pages uisvr.8 uictl.1 uisvr-registry.1)
uisvr_install_man(${CMAKE_SOURCE_DIR}/docs/man/uisvr.8)
uisvr_install_man(${CMAKE_SOURCE_DIR}/docs/man/uictl.1)
uisvr_install_man(${CMAKE_SOURCE_DIR}/docs/man/uisvr-registry.1)
if(NOT CMAKE_CROSSCOMPILING)
  uisvr_install_man(${CMAKE_SOURCE_DIR}/docs/man/uisvr-sim.1)
  list(APPEND uisvr_man_pages uisvr-sim.1)
endif()

# The phone application: a package of its own (a handset maker may ship
# another telephony application on the same service).
install(TARGETS uiphone RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT phone)
uisvr_install_man(${CMAKE_SOURCE_DIR}/docs/man/uiphone.1 phone)
list(APPEND uisvr_man_pages uiphone.1)

# The documentation, in the service's package: the README and docs/ as they
# are in the checkout, so that their links between each other hold.
set(uisvr_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/uisvr)
file(GLOB uisvr_docs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${uisvr_doc_dir} COMPONENT service)
install(FILES ${uisvr_docs} DESTINATION ${uisvr_doc_dir}/docs COMPONENT service)

# Supervision: a systemd unit and, for BusyBox or SysV init, an init script,
# for the service and for the phone application (started after it); the udev
# rules that give the service's group the handset's device nodes
# and tag the display and the keypad for systemd. Installed into /usr, they
# go where the system looks for them (/lib/systemd, /etc/init.d,
# /lib/udev); under any other prefix they stay inside it.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(uisvr_unit_dir /lib/systemd/system)
  set(uisvr_init_dir ${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d)
  set(uisvr_udev_dir /lib/udev/rules.d)
else()
  set(uisvr_unit_dir lib/systemd/system)
  set(uisvr_init_dir ${CMAKE_INSTALL_SYSCONFDIR}/init.d)
  set(uisvr_udev_dir lib/udev/rules.d)
endif()
# The units, the init scripts and the pkg-config file name installed paths. They
# are written when they are installed, from the prefix of that install
# (`cmake --install build --prefix DIR` included), not the configured one.
set(uisvr_installed ${CMAKE_BINARY_DIR}/packaging/installed)
install(CODE "
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_SBINDIR}\")
    set(UISVR_SBIN \"${CMAKE_INSTALL_SBINDIR}\")
  else()
    set(UISVR_SBIN \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  endif()
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
    set(UIPHONE_BIN \"${CMAKE_INSTALL_BINDIR}\")
  else()
    set(UIPHONE_BIN \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  endif()
  foreach(f uisvr.service uisvr.init uiphone.service uiphone.init uiclient.pc)
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/\${f}.in\" \"${uisvr_installed}/\${f}\" @ONLY)
  endforeach()
" ALL_COMPONENTS)
install(FILES ${uisvr_installed}/uisvr.service DESTINATION ${uisvr_unit_dir} COMPONENT service)
install(PROGRAMS ${uisvr_installed}/uisvr.init DESTINATION ${uisvr_init_dir}
        RENAME uisvr COMPONENT service)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/60-uisvr.rules DESTINATION ${uisvr_udev_dir} COMPONENT service)
install(FILES ${uisvr_installed}/uiphone.service DESTINATION ${uisvr_unit_dir} COMPONENT phone)
install(PROGRAMS ${uisvr_installed}/uiphone.init DESTINATION ${uisvr_init_dir}
        RENAME uiphone COMPONENT phone)

# The client library: static and shared, its two headers in their own
# directory (include/uiclient/), a pkg-config file and a CMake package
# (find_package(uiclient): the targets uiclient::uiclient and
# uiclient::uiclient_static, and uiclient_add_scenario).
install(TARGETS uiclient EXPORT uiclient-targets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(TARGETS uiclient_shared EXPORT uiclient-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES ${CMAKE_SOURCE_DIR}/src/client/uiclient.h ${CMAKE_SOURCE_DIR}/src/client/uiframe.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/uiclient COMPONENT dev)
install(FILES ${uisvr_installed}/uiclient.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
set(uiclient_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/uiclient)
install(EXPORT uiclient-targets NAMESPACE uiclient:: DESTINATION ${uiclient_cmake_dir} COMPONENT dev)
file(RELATIVE_PATH UICLIENT_CONFIG_TO_PREFIX /prefix/${uiclient_cmake_dir} /prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/uiclient-config.cmake.in
               ${CMAKE_BINARY_DIR}/packaging/uiclient-config.cmake @ONLY)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/uiclient-config-version.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/uiclient-config.cmake
              ${CMAKE_BINARY_DIR}/packaging/uiclient-config-version.cmake
              ${CMAKE_CURRENT_LIST_DIR}/uiclient_scenario.cmake
        DESTINATION ${uiclient_cmake_dir} COMPONENT dev)

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)

# Tests of what is installed. The manual pages format without a groff warning.
find_program(GROFF_PROGRAM groff)
if(GROFF_PROGRAM)
  foreach(page ${uisvr_man_pages})
    add_test(NAME man_page_${page}
             COMMAND sh -c "out=$(\"$0\" -man -ww -z \"$1\" 2>&1) && [ -z \"$out\" ] || { echo \"$out\"; exit 1; }"
                     ${GROFF_PROGRAM} ${CMAKE_SOURCE_DIR}/docs/man/${page})
  endforeach()
endif()
# A DESTDIR install holds exactly what belongs there, and a client builds
# against it with pkg-config (native builds: the client runs).
if(NOT CMAKE_CROSSCOMPILING)
  set(expected ${CMAKE_BINARY_DIR}/install_expected.txt)
  string(REGEX REPLACE "^/" "" p "${CMAKE_INSTALL_PREFIX}")
  string(REGEX REPLACE "^/" "" unit_dir "${uisvr_unit_dir}")
  string(REGEX REPLACE "^/" "" init_dir "${uisvr_init_dir}")
  string(REGEX REPLACE "^/" "" udev_dir "${uisvr_udev_dir}")
  if(NOT IS_ABSOLUTE "${uisvr_unit_dir}")
    set(unit_dir ${p}/${uisvr_unit_dir})
    set(init_dir ${p}/${uisvr_init_dir})
    set(udev_dir ${p}/${uisvr_udev_dir})
  endif()
  set(l ${p}/${CMAKE_INSTALL_LIBDIR})
  set(m ${p}/${CMAKE_INSTALL_MANDIR})
  set(d ${p}/${CMAKE_INSTALL_DATAROOTDIR}/doc)
  set(files ${init_dir}/uisvr ${unit_dir}/uisvr.service ${udev_dir}/60-uisvr.rules
            ${init_dir}/uiphone ${unit_dir}/uiphone.service ${p}/${CMAKE_INSTALL_BINDIR}/uiphone
            ${p}/${CMAKE_INSTALL_SBINDIR}/uisvr ${p}/${CMAKE_INSTALL_BINDIR}/uictl
            ${p}/${CMAKE_INSTALL_BINDIR}/uisvr-registry ${p}/${CMAKE_INSTALL_BINDIR}/uisvr-sim
            ${p}/${CMAKE_INSTALL_INCLUDEDIR}/uiclient/uiclient.h ${p}/${CMAKE_INSTALL_INCLUDEDIR}/uiclient/uiframe.h
            ${l}/libuiclient.a ${l}/libuiclient.so
            ${l}/libuiclient.so.1 ${l}/libuiclient.so.${PROJECT_VERSION} ${l}/pkgconfig/uiclient.pc)
  string(TOLOWER "${CMAKE_BUILD_TYPE}" build_type)
  foreach(f uiclient-config.cmake uiclient-config-version.cmake uiclient_scenario.cmake uiclient-targets.cmake
            uiclient-targets-${build_type}.cmake)
    list(APPEND files ${l}/cmake/uiclient/${f})
  endforeach()
  foreach(page ${uisvr_man_pages})
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
    list(APPEND files ${m}/man${section}/${page}.gz)
  endforeach()
  list(APPEND files ${d}/uisvr/README.md)
  foreach(doc ${uisvr_docs})
    get_filename_component(doc ${doc} NAME)
    list(APPEND files ${d}/uisvr/docs/${doc})
  endforeach()
  foreach(pkg uisvr uiphone libuiclient1 libuiclient-dev)
    list(APPEND files ${d}/${pkg}/copyright ${d}/${pkg}/changelog.Debian.gz)
  endforeach()
  list(SORT files)
  list(JOIN files "\n" files)
  file(WRITE ${expected} "${files}\n")
  add_test(NAME install_tree_and_pkg_config_client
           COMMAND ${CMAKE_SOURCE_DIR}/tests/install/install_test.sh ${CMAKE_BINARY_DIR}
                   ${CMAKE_CXX_COMPILER} ${CMAKE_C_COMPILER} ${expected} ${CMAKE_SOURCE_DIR}/tests/install
                   ${CMAKE_GENERATOR} "$<$<BOOL:${UISVR_SANITIZE}>:-fsanitize=address,undefined>")
  set_tests_properties(install_tree_and_pkg_config_client PROPERTIES TIMEOUT 120)
endif()
