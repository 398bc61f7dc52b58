# Installed documentation, the proxy's systemd unit, and the Debian package.
# The programs' own install rules live next to their targets.
include(GNUInstallDirs)

# Man pages are installed gzip-compressed, as Debian expects.
set(quovel_man_pages quovel.1 quovel-client.1 quovel-proxy.8)
set(quovel_man_outputs)
foreach(page ${quovel_man_pages})
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  set(src ${CMAKE_SOURCE_DIR}/man/${page})
  set(out ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND gzip -9 -n -c ${src} > ${out}
    DEPENDS ${src}
    COMMENT "Compressing man page ${page}"
    VERBATIM)
  list(APPEND quovel_man_outputs ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(quovel_man ALL DEPENDS ${quovel_man_outputs})

# The unit names the installed proxy; for a prefix other than /usr the path
# in ExecStart is rewritten at install time.
install(CODE "
  set(unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  file(READ \"${CMAKE_SOURCE_DIR}/packaging/quovel-proxy.service\" unit)
  string(REPLACE \"/usr/sbin/quovel-proxy\" \"\${CMAKE_INSTALL_PREFIX}/sbin/quovel-proxy\" unit \"\${unit}\")
  message(STATUS \"Installing: \${unit_dir}/quovel-proxy.service\")
  file(MAKE_DIRECTORY \"\${unit_dir}\")
  file(WRITE \"\${unit_dir}/quovel-proxy.service\" \"\${unit}\")
  file(CHMOD \"\${unit_dir}/quovel-proxy.service\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit_dir}/quovel-proxy.service\")
")

# The licence: LICENSE as it stands, and Debian's machine-readable copyright
# file (/usr/share/doc/quovel/copyright) made from it.
file(READ ${CMAKE_SOURCE_DIR}/LICENSE quovel_license_text)
string(REGEX REPLACE "\n$" "" quovel_license_text "${quovel_license_text}")
string(REGEX REPLACE "\n\n" "\n.\n" quovel_license_dep5 "${quovel_license_text}")
string(REGEX REPLACE "\n" "\n " quovel_license_dep5 "${quovel_license_dep5}")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: quovel

Files: *
Copyright: 2026 the quovel developers
License: MIT
 ${quovel_license_dep5}
")
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quovel)

# Debian package: cpack -G DEB in the build directory.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quovel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "quovel developers")
set(CPACK_PACKAGE_CONTACT "quovel developers <quovel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Mosh sessions through a proxy server")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "quovel developers <quovel@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "quovel runs on the host of mosh-server in place of mosh-server itself: the
Mosh client starts it over ssh, it opens a session with a proxy server (gRPC
over HTTP/2, plaintext or TLS, or a UDP envelope protocol), starts the real
mosh-server and points the client at the proxy server's public address.
.
The package also holds quovel-proxy, the reference proxy server, with a
hardened systemd unit (not enabled by default).")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "mosh")
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DPKG_SHLIBDEPS)
  # Adds the shared libraries (gRPC, protobuf, re2, ...) to Depends.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/postinst
    ${CMAKE_SOURCE_DIR}/packaging/prerm
    ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)

# The package test reads the compressed man pages from the build tree.
if(TARGET package_test)
  add_dependencies(package_test quovel_man)
endif()
