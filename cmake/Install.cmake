# cmake --install: libraries, public headers, tools, a CMake package and a
# pkg-config file. Consumers include from <prefix>/include/solmira.
include(CMakePackageConfigHelpers)

# The installed headers are C++20: a consumer of any exported target gets at
# least that standard, whatever it asks for itself.
foreach(_target zbos zbfocus hxutils tarrowby)
  target_compile_features(${_target} INTERFACE cxx_std_20)
endforeach()
install(TARGETS zbos zbfocus hxutils tarrowby EXPORT TarrowbyTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/solmira)
install(TARGETS zbreg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Loaded by zbos from its own folder, not linked: not part of the export set.
install(TARGETS zbos_icu zbos_pam hxutils_zip LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# Loaded by libtarrowby from its own folder: the crypto primitives and the
# signature library.
install(TARGETS zbcl zbsiglib zbimdiskum LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# Public headers: everything in include/, and the platform headers those
# include (transitively) or the example host uses. An explicit list: no
# *_internal.h, no os header that carries system headers (registry_store.h).
# tests/tools/install_test.sh and installed_headers_test.sh compile each
# installed header alone, so a public header that gains an include not listed
# here fails there.
install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/solmira
        FILES_MATCHING PATTERN "*.h" PATTERN "*_internal.h" EXCLUDE)
set(TARROWBY_PUBLIC_PLATFORM_HEADERS
    hxutils/fx_file.h
    hxutils/fx_registry.h
    hxutils/fx_lockable.h
    hxutils/hx_7zip.h
    hxutils/hx_error.h
    hxutils/hx_logwriter.h
    hxutils/hx_string.h
    hxutils/hx_time.h
    os/accounts.h
    os/child.h
    os/host_lookup.h
    os/kernel_object.h
    os/mutex.h
    os/registry.h
    os/scoped_handle.h
    os/secure_memory.h
    os/thread_annotations.h
    os/winerror.h
    zbfocus/zbpi_focus.h)
foreach(_header ${TARROWBY_PUBLIC_PLATFORM_HEADERS})
  get_filename_component(_folder ${_header} DIRECTORY)
  install(FILES platform/${_header}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/solmira/platform/${_folder})
endforeach()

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

# The pkg-config file is written when installing, so that it names the prefix
# of `cmake --install --prefix X`, not the one known at configure time.
install(CODE "
  set(PC_TEMPLATE \"${CMAKE_CURRENT_SOURCE_DIR}/cmake/tarrowby.pc.in\")
  set(PC_OUTPUT \"${CMAKE_CURRENT_BINARY_DIR}/tarrowby.pc\")
  set(PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PC_VERSION \"${PROJECT_VERSION}\")
  include(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/WritePkgConfig.cmake\")
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarrowby.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
