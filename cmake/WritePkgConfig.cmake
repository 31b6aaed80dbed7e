# Runs at install time (see Install.cmake): CMAKE_INSTALL_PREFIX is then the
# prefix being installed to. Folders given relative become ${prefix}/<folder>.
set(PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(_var PC_LIBDIR PC_INCLUDEDIR)
  if(NOT IS_ABSOLUTE "${${_var}}")
    set(${_var} "\${prefix}/${${_var}}")
  endif()
endforeach()
configure_file("${PC_TEMPLATE}" "${PC_OUTPUT}" @ONLY)
