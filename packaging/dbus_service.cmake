# Runs at install time: writes the D-Bus service file that starts the
# installed program by its application id.
set(service "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${LARKSPUR_DATADIR}/dbus-1/services/app.larkspur.Larkspur.service")
file(WRITE "${service}"
  "[D-BUS Service]\nName=app.larkspur.Larkspur\nExec=${CMAKE_INSTALL_PREFIX}/${LARKSPUR_BINDIR}/larkspur --gapplication-service\n")
message(STATUS "Installing: ${service}")
