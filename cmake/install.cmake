# The installed layout: `cmake --install build` copies the staged program folder to the
# install prefix (default /opt/orvabox), makes the data folder with its log folder, and
# writes a first profile there when none exists. The watchdog's unit is installed by
# watch/. DESTDIR is honoured everywhere, so a package or a test can stage the whole tree.
# CMake's own default (/usr/local, also in a build folder configured before this rule)
# gives way to ours; a prefix chosen by hand stays.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(CMAKE_INSTALL_PREFIX /opt/orvabox CACHE PATH "Program folder of an installation" FORCE)
endif()
# The programs' built-in data folder (ORVA_APPDATA overrides it at run time).
set(ORVA_DATA_DIR /var/lib/orvabox)

install(DIRECTORY ${ORVA_STAGE_DIR}/ DESTINATION . USE_SOURCE_PERMISSIONS)

install(CODE [[
  set(prog "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  # The watchdog and the server start only programs that nobody but their owner may
  # rewrite: whatever the builder's umask was, no group or other write bits.
  execute_process(COMMAND chmod -R go-w "${prog}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "can't set the modes below ${prog}")
  endif()
]])

install(CODE "set(ORVA_DATA_DIR \"${ORVA_DATA_DIR}\")")
install(CODE [[
  # Data and logs belong to the service (root) and its group only. The profile holds
  # scrambled secrets: its owner alone reads it. An existing profile is the operator's.
  set(data "$ENV{DESTDIR}${ORVA_DATA_DIR}")
  foreach(dir "${data}" "${data}/log")
    file(MAKE_DIRECTORY "${dir}")
    file(CHMOD "${dir}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_WRITE GROUP_EXECUTE)
  endforeach()
  message(STATUS "Data folder: ${data}")
  if(NOT EXISTS "${data}/orva.obp")
    file(WRITE "${data}/orva.obp"
      "; Profile of this installation. Every key a program reads is written back here.\n[main]\n")
    file(CHMOD "${data}/orva.obp" PERMISSIONS OWNER_READ OWNER_WRITE)
    message(STATUS "Installing: ${data}/orva.obp")
  endif()
]])
