# cmake --install: libraries, public headers, tools, a CMake package and a
# pkg-config file. Consumers include from <prefix>/include/solmira.
include(CMakePackageConfigHelpers)

install(TARGETS zbos zbfocus hxutils tarrowby EXPORT TarrowbyTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/solmira)
install(TARGETS zbreg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/solmira
        FILES_MATCHING PATTERN "*.h")
install(DIRECTORY platform DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/solmira
        FILES_MATCHING PATTERN "*.h")

install(EXPORT TarrowbyTargets NAMESPACE Tarrowby::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tarrowby)
configure_package_config_file(cmake/TarrowbyConfig.cmake.in
        ${CMAKE_CURRENT_BINARY_DIR}/TarrowbyConfig.cmake
        INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tarrowby)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TarrowbyConfigVersion.cmake
        COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TarrowbyConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/TarrowbyConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Tarrowby)

configure_file(cmake/tarrowby.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tarrowby.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarrowby.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
