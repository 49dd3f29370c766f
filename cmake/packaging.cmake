# Installation as a desktop program, and a .deb made by CPack from the same rules.
include(GNUInstallDirs)

install(TARGETS vramtally RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The window and the terminal interface: a private program, where Debian keeps a package's own,
# which vramtally finds from its own directory as ../lib/vramtally/vramtally-ui.
install(TARGETS vramtally-ui RUNTIME DESTINATION lib/vramtally)
install(FILES data/vramtally.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES data/vramtally.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES data/vramtally.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# For servers and clusters: systemd units, Prometheus rules with their tests, a Grafana
# dashboard and a Kubernetes DaemonSet, to copy from or use in place.
install(DIRECTORY contrib/systemd contrib/prometheus contrib/grafana contrib/kubernetes
        DESTINATION ${CMAKE_INSTALL_DATADIR}/vramtally)

if(NOT WIN32)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME vramtally)
  set(CPACK_PACKAGE_CONTACT "vramtally maintainers <maintainers@vramtally.invalid>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "shows which processes hold the most GPU memory")
  # The summary becomes the synopsis line; this is the long description under it.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Asks nvidia-smi for the compute processes, names them from /proc, sorts them
by GPU memory and shows the top N in a small X11 window, in an interactive
terminal interface (ncurses) and as a text table.")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  # dpkg-shlibdeps finds the real library packages (libx11-6, libncursesw6, libtinfo6, libc6,
  # libstdc++6, libgcc-s1), those of vramtally-ui's window and terminal among them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Found by shlibdeps too; named here with the font the window asks fontconfig for, and the
  # HTTP server and client libraries and zlib, which the endpoint and the fleet's source load when
  # they start, and SQLite, which a recording loads, so shlibdeps does not see them.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libxft2, libfontconfig1, libxrender1, fonts-dejavu-core, libmicrohttpd12, zlib1g, libcurl4, libsqlite3-0")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS nvidia-smi)
  # The PCI ID database names AMD and Intel cards that give no product name of their own; the
  # CJK face draws Chinese and Japanese process names, which the Latin faces lack.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pci.ids, fonts-wqy-microhei")
  include(CPack)
endif()
