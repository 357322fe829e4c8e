# Install rules and the CMake package, so applications outside this tree can
# use find_package(Corbel) against an install prefix.
include(CMakePackageConfigHelpers)

set(CORBEL_INSTALL_TARGETS orb)
if(TARGET poa)
  list(APPEND CORBEL_INSTALL_TARGETS poa)
endif()

install(TARGETS ${CORBEL_INSTALL_TARGETS} EXPORT CorbelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

foreach(dir orbcore adapter poa PortableServer)
  install(DIRECTORY ${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corbel/${dir}
    FILES_MATCHING PATTERN "*.h")
endforeach()

install(EXPORT CorbelTargets NAMESPACE Corbel::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Corbel)
configure_package_config_file(cmake/CorbelConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/CorbelConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Corbel)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/CorbelConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/CorbelConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/CorbelConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Corbel)
