# Installs the build into a scratch prefix and checks what lands there: the
# program (which must run), the desktop entry and every icon size.
file(REMOVE_RECURSE "${OUT}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${OUT}/usr"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
set(expected
  usr/bin/larkspur
  usr/share/applications/app.larkspur.Larkspur.desktop
  usr/lib/systemd/user/larkspur-watch.service
  usr/share/icons/hicolor/scalable/apps/larkspur.svg
  usr/share/icons/hicolor/symbolic/apps/larkspur-symbolic.svg)
foreach(verb sort-folder extract scan-storage compress)
  list(APPEND expected usr/share/nemo/actions/larkspur-${verb}.nemo_action
                       usr/share/kio/servicemenus/larkspur-${verb}.desktop)
endforeach()
foreach(size 16 24 32 48 64 128 256 512)
  list(APPEND expected usr/share/icons/hicolor/${size}x${size}/apps/larkspur.png)
endforeach()
foreach(f IN LISTS expected)
  if(NOT EXISTS "${OUT}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(READ "${OUT}/usr/share/applications/app.larkspur.Larkspur.desktop" entry)
foreach(line "MimeType=x-scheme-handler/larkspur;\n" "Exec=larkspur %U"
             "Exec=larkspur --tray-only")
  string(FIND "${entry}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "desktop entry lacks ${line}")
  endif()
endforeach()
# Folders open in the file manager: the program is offered for them only
# through its actions and the "Open With" list.
string(FIND "${entry}" "inode/directory" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "desktop entry claims folders")
endif()
file(READ "${OUT}/usr/share/nemo/actions/larkspur-sort-folder.nemo_action" action)
foreach(line "Name=Tidy with Larkspur\n" "Name[zh_CN]=" "Exec='larkspur' --sort-folder %F\n")
  string(FIND "${action}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "Nemo action lacks ${line}")
  endif()
endforeach()
file(READ "${OUT}/usr/lib/systemd/user/larkspur-watch.service" unit)
foreach(line "ExecStart=larkspur --watch\n" "RestartPreventExitStatus=2\n"
             "StartLimitBurst=")
  string(FIND "${unit}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the watch unit lacks ${line}")
  endif()
endforeach()
find_program(VALIDATE desktop-file-validate)
if(VALIDATE)
  execute_process(COMMAND ${VALIDATE} "${OUT}/usr/share/applications/app.larkspur.Larkspur.desktop"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "desktop-file-validate: ${out}")
  endif()
endif()
execute_process(COMMAND "${OUT}/usr/bin/larkspur" --version OUTPUT_VARIABLE version
                RESULT_VARIABLE rc)
string(STRIP "${version}" version)
if(NOT rc EQUAL 0 OR NOT version STREQUAL "${VERSION}")
  message(FATAL_ERROR "installed program says '${version}' (status ${rc})")
endif()
file(REMOVE_RECURSE "${OUT}")
