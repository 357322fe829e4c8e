# Install rules and the CMake package, so applications outside this tree can
# use find_package(Corbel) against an install prefix.
include(CMakePackageConfigHelpers)

set(CORBEL_INSTALL_TARGETS orb)
if(TARGET poa)
  list(APPEND CORBEL_INSTALL_TARGETS poa)
endif()

# The libraries keep the names liborb and libpoa but go to a folder of their
# own, where no other package's liborb or libpoa can meet them. Each finds
# the other there through $ORIGIN: libpoa its liborb, and liborb the POA
# library it loads by name. Applications get the folder from the imported
# targets (the build tree's run path; see the README for an installed one).
set(CORBEL_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR}/corbel)
set_target_properties(${CORBEL_INSTALL_TARGETS} PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS ${CORBEL_INSTALL_TARGETS} EXPORT CorbelTargets
  LIBRARY DESTINATION ${CORBEL_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CORBEL_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Only what applications and generated code include: the PortableServer
# mapping, the CORBA mapping and CORBA::ORB, which include nothing outside
# this list (scripts/check-install.sh compiles each installed header alone
# against the installed tree). The rest of the tree is internal.
# PortableServer/ is the exported mapping: every header of it but the
# internal seam between a servant's POA link and its ORB.
file(GLOB CORBEL_PORTABLESERVER_HEADERS RELATIVE ${PROJECT_SOURCE_DIR}
  ${PROJECT_SOURCE_DIR}/PortableServer/*.h)
list(REMOVE_ITEM CORBEL_PORTABLESERVER_HEADERS PortableServer/ServantPOALink.h)
set(CORBEL_PUBLIC_HEADERS
  ${CORBEL_PORTABLESERVER_HEADERS}
  orbcore/corba/BiDirPolicy.h
  orbcore/corba/CORBA.h
  orbcore/corba/CORBACurrent.h
  orbcore/corba/CORBAEnvironment.h
  orbcore/corba/CORBAException.h
  orbcore/corba/CORBAObject.h
  orbcore/corba/CORBAPolicy.h
  orbcore/corba/CORBAString.h
  orbcore/corba/CORBATypes.h
  orbcore/corba/CORBAValueBase.h
  orbcore/corba/CorbelMinorCodes.h
  orbcore/corba/KAJServantBase.h
  orbcore/corba/KAJServantManager.h
  orbcore/orb/CORBAORB.h)
foreach(header ${CORBEL_PUBLIC_HEADERS})
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corbel/${dir})
endforeach()

install(EXPORT CorbelTargets NAMESPACE Corbel::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Corbel)
configure_package_config_file(cmake/CorbelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/CorbelConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Corbel
  PATH_VARS CORBEL_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/CorbelConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/CorbelConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/CorbelConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Corbel)

# corbel.pc beside the CMake package, for builds that use pkg-config. Made
# when installing, so that its prefix is the one installed to (a --prefix
# given to cmake --install included); its folders are the ones above, below
# ${prefix} when relative.
install(CODE "
  set(CORBEL_PC_IN \"${PROJECT_SOURCE_DIR}/cmake/corbel.pc.in\")
  set(CORBEL_PC \"${CMAKE_CURRENT_BINARY_DIR}/corbel.pc\")
  set(CORBEL_PC_LIBDIR \"${CORBEL_INSTALL_LIBDIR}\")
  set(CORBEL_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}/corbel\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")")
install(CODE [[
  set(CORBEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  foreach(dir CORBEL_PC_LIBDIR CORBEL_PC_INCLUDEDIR)
    if(NOT IS_ABSOLUTE "${${dir}}")
      set(${dir} "\${prefix}/${${dir}}")
    endif()
  endforeach()
  configure_file("${CORBEL_PC_IN}" "${CORBEL_PC}" @ONLY)
]])
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/corbel.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
