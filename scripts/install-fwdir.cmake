# Run by cmake --install after the programs are in place (FW_SOURCE_DIR is
# set before it): the names fw is started under, the installation's
# directories with owner-only modes where policies, keys, users and logs
# live, the example configuration where none exists (a file that exists is
# never overwritten), and the systemd units naming this installation.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
foreach(name fwd fwstat in.atelnetd in.aclientd in.aftpd in.ahttpd)
  file(REMOVE "${root}/bin/${name}")
  file(CREATE_LINK fw "${root}/bin/${name}" SYMBOLIC)
endforeach()
foreach(d conf database state tmp log run doc)
  file(MAKE_DIRECTORY "${root}/${d}")
endforeach()
file(CHMOD "${root}/conf" "${root}/database" "${root}/state" "${root}/tmp" "${root}/log" "${root}/run"
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(GLOB conf RELATIVE "${FW_SOURCE_DIR}/fwdir/conf" "${FW_SOURCE_DIR}/fwdir/conf/*")
foreach(f ${conf})
  if(EXISTS "${root}/conf/${f}")
    message(STATUS "Kept: ${root}/conf/${f}")
  else()
    message(STATUS "Installing: ${root}/conf/${f}")
    file(COPY "${FW_SOURCE_DIR}/fwdir/conf/${f}" DESTINATION "${root}/conf"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
endforeach()
foreach(unit fwengine fwd fwqueue)
  file(READ "${FW_SOURCE_DIR}/scripts/${unit}.service.in" text)
  string(REPLACE "@FWDIR@" "${CMAKE_INSTALL_PREFIX}" text "${text}")
  message(STATUS "Installing: ${root}/lib/systemd/system/${unit}.service")
  file(WRITE "${root}/lib/systemd/system/${unit}.service" "${text}")
endforeach()
