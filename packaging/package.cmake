# The Debian package (CPack's DEB generator), for the native build and for
# every cross build alike: the binary in /usr/bin, the systemd unit, the man
# page tarnwick(8) made from tarnwick.8.scd, the README and the licences, the
# maintainer scripts that add
# the system user and the state folder /var/lib/tarnwick. Depends comes from
# dpkg-shlibdeps on the stripped binary. scripts/package.sh drives it.
#
# Why CPack and not debian/ with dpkg-buildpackage: the package is built from
# the same CMake trees the test suites run in (one per architecture, cross
# toolchains included), with no second description of the build to keep in
# step; dpkg-shlibdeps still computes the dependencies, and lintian checks
# the result.

set(TARNWICK_MAINTAINER "tarnwick developers <tarnwick-maint@users.noreply.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(TARNWICK_DEB_REVISION "1" CACHE STRING "Debian revision of the package")

# Debian's name for the target architecture.
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
    set(deb_arch armhf)
  elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "armel")
    set(deb_arch armel)
  elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(deb_arch arm64)
  else()
    message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()

set(pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(pkg_out ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${pkg_out})

# The man page and the Debian changelog, gzipped as policy wants (-n: no
# name or time stamp inside, so rebuilds are identical).
find_program(SCDOC scdoc REQUIRED)
find_program(GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${pkg_out}/tarnwick.8.gz
  COMMAND ${SCDOC} < ${pkg_src}/tarnwick.8.scd > ${pkg_out}/tarnwick.8
  COMMAND ${GZIP} -9nf ${pkg_out}/tarnwick.8
  DEPENDS ${pkg_src}/tarnwick.8.scd
  COMMENT "man page tarnwick(8)")
string(TIMESTAMP pkg_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${pkg_src}/changelog.in ${pkg_out}/changelog.Debian @ONLY)
add_custom_command(
  OUTPUT ${pkg_out}/changelog.Debian.gz
  COMMAND ${GZIP} -9nc ${pkg_out}/changelog.Debian > ${pkg_out}/changelog.Debian.gz
  DEPENDS ${pkg_out}/changelog.Debian)
add_custom_target(package_docs ALL DEPENDS ${pkg_out}/tarnwick.8.gz ${pkg_out}/changelog.Debian.gz)

install(TARGETS tarnwick RUNTIME DESTINATION bin)
install(FILES ${pkg_src}/tarnwick.service DESTINATION /lib/systemd/system)
install(FILES ${pkg_out}/tarnwick.8.gz DESTINATION share/man/man8)
install(FILES ${pkg_src}/copyright ${pkg_out}/changelog.Debian.gz DESTINATION share/doc/tarnwick)
# The notices of what the admin page bundles, as its build collected them, and
# the README (installation, first login, rule strings, DNS tasks).
install(FILES ${PROJECT_SOURCE_DIR}/tarnwick-adminviews/dist/assets/licenses.txt
        DESTINATION share/doc/tarnwick RENAME third-party-licenses.txt)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/tarnwick)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VERSION ${TARNWICK_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${TARNWICK_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TARNWICK_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TARNWICK_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is opened at run time, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libcurl4 (>= 7.85)")
# The DNS tasks reach providers over HTTPS and verify their certificates.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TCP and UDP port relay daemon with a web admin page")
# The long description; CPack indents each line and writes the synopsis above.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "tarnwick relays TCP connections and UDP datagrams from local ports to
targets, with round-robin balance over several targets. Each rule admits
clients by whitelist or blacklist, connection limits hold per rule and for
the whole process, and traffic is counted both ways. Settings are kept in
one JSON file and edited from an embedded web admin page; dynamic DNS
tasks keep records pointing at the host's public address.

One process with no other service needed, small enough for home routers,
NAS boxes and single-board computers.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg_src}/postinst ${pkg_src}/prerm ${pkg_src}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
