# Runs at install time (cmake --install), when the prefix is final: writes the
# systemd unit with the installed paths, and installs the service
# configuration unless one is there already (an edited configuration is never
# overwritten). Given by the caller: NORVA_SERVICE_SOURCE_DIR,
# NORVA_SERVICE_BINARY_DIR, NORVA_SERVICE_BINDIR (relative to the prefix).

# The configuration directory of GNUInstallDirs: /etc for the system prefixes.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/")
  set(etc_dir "/etc/norva-urlcheck")
else()
  set(etc_dir "${CMAKE_INSTALL_PREFIX}/etc/norva-urlcheck")
endif()
set(NORVA_SERVICE_CONFIG "${etc_dir}/urlcheck.json")
set(NORVA_SERVICE_BINDIR "${CMAKE_INSTALL_PREFIX}/${NORVA_SERVICE_BINDIR}")

configure_file("${NORVA_SERVICE_SOURCE_DIR}/norva-urlcheck.service.in"
               "${NORVA_SERVICE_BINARY_DIR}/norva-urlcheck.service" @ONLY)
file(INSTALL "${NORVA_SERVICE_BINARY_DIR}/norva-urlcheck.service"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")

if(EXISTS "$ENV{DESTDIR}${NORVA_SERVICE_CONFIG}")
  message(STATUS "Keeping: $ENV{DESTDIR}${NORVA_SERVICE_CONFIG}")
else()
  file(INSTALL "${NORVA_SERVICE_SOURCE_DIR}/urlcheck.json" DESTINATION "${etc_dir}")
endif()
