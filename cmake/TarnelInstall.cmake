# What `cmake --install` puts under the prefix: libtarnel.so with its header, the `tarnel`
# command with its manual page and bash completion, the protobuf messages of the C
# interface, a CMake package (imported target tarnel::tarnel) and a pkg-config file. The
# internal static libraries, tests, benchmarks and fuzz targets stay in the build tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TARNEL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarnel)

# The SONAME carries the C interface's ABI version (api_abi_version), so that a host built
# against one ABI never loads a library of another.
set_target_properties(tarnel PROPERTIES SOVERSION 1)

install(TARGETS tarnel EXPORT tarnelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tarnel/tarnel.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarnel)
# Message buffers hold these protobuf messages; a host generates its decoder from them.
install(FILES ${PROJECT_SOURCE_DIR}/proto/bindings.proto
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tarnel)

# The session agent is the host program started again with an environment that carries no
# library path, so every installed program finds libtarnel.so relative to itself.
file(RELATIVE_PATH tarnel_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set(TARNEL_INSTALL_RUNPATH "$ORIGIN/${tarnel_bin_to_lib}")
function(tarnel_install_program target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${TARNEL_INSTALL_RUNPATH}")
  # RUNPATH rather than the older RPATH, which would outrank LD_LIBRARY_PATH.
  target_link_options(${target} PRIVATE "LINKER:--enable-new-dtags")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
if(TARGET tarnel_tool)
  tarnel_install_program(tarnel_tool)
  # Written by the program from its commands' own help at build time (tools/tarnel).
  install(FILES ${TARNEL_TOOL_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${TARNEL_TOOL_COMPLETION}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tarnel)
endif()

install(EXPORT tarnelTargets NAMESPACE tarnel:: DESTINATION ${TARNEL_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tarnelConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/tarnelConfig.cmake
                              INSTALL_DESTINATION ${TARNEL_INSTALL_CMAKEDIR})
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tarnelConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tarnelConfig.cmake
              ${PROJECT_BINARY_DIR}/tarnelConfigVersion.cmake
        DESTINATION ${TARNEL_INSTALL_CMAKEDIR})

# Paths in the .pc file are relative to its own place, so that a relocated prefix still works.
file(RELATIVE_PATH tarnel_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
     ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" tarnel_pc_to_prefix "${tarnel_pc_to_prefix}")
set(TARNEL_PC_PREFIX "\${pcfiledir}/${tarnel_pc_to_prefix}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/tarnel.pc.in ${PROJECT_BINARY_DIR}/tarnel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tarnel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
