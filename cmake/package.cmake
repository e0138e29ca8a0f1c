# Installation layout and the Debian packages (cpack -G DEB, see scripts/package.sh):
#   kavolin     kavolind in /usr/lib/kavolin (linked from /usr/bin), the system
#               service kavolind.service with its user "kavolin", and a user service
#   kavolinbar  the tray launcher beside kavolind, for desktops; a package of its
#               own so that a server without a desktop gets no GTK
# The launcher finds kavolind and its icon beside itself, hence the private folder.
set(KVL_DEB_PACKAGE kavolin)
set(KVL_PACKAGE_MAINTAINER "Kavolin Media Server <info@${KVL_MAIN_DOMAIN}>" CACHE STRING "Maintainer field of the Debian packages")
set(kvl_pkg ${PROJECT_SOURCE_DIR}/packaging)
set(kvl_pkg_out ${PROJECT_BINARY_DIR}/packaging)
set(kvl_doc share/doc/${KVL_DEB_PACKAGE})

install(TARGETS kavolind RUNTIME DESTINATION lib/kavolin COMPONENT server)
file(MAKE_DIRECTORY ${kvl_pkg_out})
file(CREATE_LINK ../lib/kavolin/kavolind ${kvl_pkg_out}/kavolind SYMBOLIC)
install(FILES ${kvl_pkg_out}/kavolind DESTINATION bin COMPONENT server)
# Debian 12 keeps system units under /lib; user units have always been under /usr/lib.
install(FILES ${kvl_pkg}/kavolind.service DESTINATION /lib/systemd/system COMPONENT server)
install(FILES ${kvl_pkg}/kavolind-user.service DESTINATION lib/systemd/user RENAME kavolind.service COMPONENT server)

# Debian's documentation files: copyright, and the changelog compressed as
# lintian expects it (gzip -9n: no name or time stamp, so the build repeats).
configure_file(${kvl_pkg}/deb/changelog.in ${kvl_pkg_out}/changelog @ONLY)
find_program(GZIP_PROGRAM gzip)
if(GZIP_PROGRAM)
  execute_process(COMMAND ${GZIP_PROGRAM} -9nkf ${kvl_pkg_out}/changelog)
  install(FILES ${kvl_pkg_out}/changelog.gz ${kvl_pkg}/deb/copyright DESTINATION ${kvl_doc} COMPONENT server)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${kvl_doc} COMPONENT server)
if(GZIP_PROGRAM)
  execute_process(COMMAND ${GZIP_PROGRAM} -9nc ${kvl_pkg}/kavolind.1 OUTPUT_FILE ${kvl_pkg_out}/kavolind.1.gz)
  install(FILES ${kvl_pkg_out}/kavolind.1.gz DESTINATION share/man/man1 COMPONENT server)
endif()

set(CPACK_COMPONENTS_ALL server)
if(TARGET kavolinbar)
  install(TARGETS kavolinbar RUNTIME DESTINATION lib/kavolin COMPONENT launcher)
  install(FILES ${PROJECT_SOURCE_DIR}/launcher/linux/kavolinbar.svg DESTINATION lib/kavolin COMPONENT launcher)
  file(CREATE_LINK ../lib/kavolin/kavolinbar ${kvl_pkg_out}/kavolinbar SYMBOLIC)
  install(FILES ${kvl_pkg_out}/kavolinbar DESTINATION bin COMPONENT launcher)
  if(GZIP_PROGRAM)
    install(FILES ${kvl_pkg_out}/changelog.gz ${kvl_pkg}/deb/copyright DESTINATION share/doc/kavolinbar COMPONENT launcher)
    execute_process(COMMAND ${GZIP_PROGRAM} -9nc ${kvl_pkg}/kavolinbar.1 OUTPUT_FILE ${kvl_pkg_out}/kavolinbar.1.gz)
    install(FILES ${kvl_pkg_out}/kavolinbar.1.gz DESTINATION share/man/man1 COMPONENT launcher)
  endif()
  list(APPEND CPACK_COMPONENTS_ALL launcher)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KVL_DEB_PACKAGE})
set(CPACK_PACKAGE_VENDOR "Kavolin")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KVL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${KVL_MAIN_DOMAIN}")
# Library dependencies come from dpkg-shlibdeps; the rest is named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME ${KVL_DEB_PACKAGE})
# CPack indents every line after the summary by one space itself.
set(CPACK_COMPONENT_SERVER_DESCRIPTION "home recording server for IPTV
The Kavolin Media Server records live and catch-up programmes from IPTV
provider accounts into MPEG-TS files and serves them to the Kavolin player
apps as HLS or whole files. It carries its web interface for setup and
administration inside the program.
.
The package runs it as the system service kavolind.service under its own
user, with data and recordings in /var/lib/kavolin; a user service runs it
in a desktop user's own folders instead.")
# adduser for the service's user in postinst; avahi-publish announces the
# server on the LAN (kavolin.local) when it is there.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "avahi-utils")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${kvl_pkg}/deb/postinst ${kvl_pkg}/deb/prerm ${kvl_pkg}/deb/postrm)

set(CPACK_DEBIAN_LAUNCHER_PACKAGE_NAME kavolinbar)
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_SECTION x11)
set(CPACK_COMPONENT_LAUNCHER_DESCRIPTION "tray launcher for the Kavolin Media Server
kavolinbar starts the Kavolin Media Server in the desktop user's session,
shows in the tray whether it runs and its address, opens or copies that
address, restarts the server and can start itself at login.")
# Opens the address in the browser; the server's folder picker asks zenity.
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_DEPENDS "${KVL_DEB_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_SUGGESTS "zenity")

include(CPack)
