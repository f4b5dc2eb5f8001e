# Debian package of the whole agent. scripts/package.sh makes it (its own
# build tree for the /usr prefix, cpack -G DEB, lintian): the programs,
# units and autostart entry name the paths of the prefix they are built for.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    message(STATUS "Debian package: install prefix is ${CMAKE_INSTALL_PREFIX}; configure with "
                   "-DCMAKE_INSTALL_PREFIX=/usr for a package that installs under /usr and /etc")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora-agent)
set(CPACK_PACKAGE_VENDOR Velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Velmora maintainers <maintainers@velmora.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Velmora in-guest agent for virtual desktops")
set(CPACK_PACKAGE_DESCRIPTION
    "The agent service of a Velmora virtual desktop or terminal host and the
tray agent of every graphical session: it announces the users who log in
and out, shows the service's messages, runs its scripts, logs users off on
request and enforces the session policy. velmora-agentctl is the admin's
control tool.")
# Absolute destinations (/etc) are staged with DESTDIR, so the package gets the
# same paths as a plain cmake --install.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies (Qt, X11, libc) from dpkg-shlibdeps; the service needs
# the system bus (logind) at run time, which no library link shows.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# deb-systemd-helper (--user) in the maintainer scripts. libwayland-client0
# is opened by the tray agent on a Wayland session (its idle time), not
# linked, so dpkg-shlibdeps does not see it; 1.20 brought
# wl_proxy_marshal_array_flags.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "dbus, init-system-helpers (>= 1.62), libwayland-client0 (>= 1.20)")
# Qt's own translations: without them a translated desktop's dialogs still
# say "Close".
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd, qttranslations5-l10n")
# The fleet's Prometheus reads METRICS_FILE through the node exporter's
# textfile collector (docs/fleet.md); GNOME has no system tray without its
# AppIndicator extension; Qt's Wayland platform lets the tray agent run
# natively on a Wayland session.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "prometheus-node-exporter, gnome-shell-extension-appindicator, qtwayland5")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${VELMORA_DEBIAN_CONTROL_EXTRA})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
