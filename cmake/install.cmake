# What `cmake --install` puts where (GNUInstallDirs): the shared library,
# the public headers, the programs, man pages, bash completions, a CMake
# package (find_package(tidefs) -> tidefs::tidefs) and tidefs.pc.
include(CMakePackageConfigHelpers)

set(TIDEFS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tidefs)

install(TARGETS tidefs EXPORT tidefsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY include/tidefs DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
foreach(src ${TIDEFS_TOOL_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  install(TARGETS ${name}_program RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()

# The CMake package. It is relocatable: it finds its prefix from where it lies.
install(EXPORT tidefsTargets NAMESPACE tidefs:: DESTINATION ${TIDEFS_CMAKE_DIR})
configure_package_config_file(cmake/tidefsConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/tidefsConfig.cmake INSTALL_DESTINATION ${TIDEFS_CMAKE_DIR})
# Before 1.0 a minor release may change the ABI: only x.y matches x.y.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tidefsConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tidefsConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/tidefsConfigVersion.cmake
        DESTINATION ${TIDEFS_CMAKE_DIR})

# tidefs.pc names the prefix it is installed under, which `cmake --install
# --prefix` may change after configuring: the prefix is filled in at install
# time, the rest now.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(TIDEFS_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(TIDEFS_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
set(TIDEFS_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
configure_file(cmake/tidefs.pc.in ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/tidefs.pc.in @ONLY)
install(CODE "configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/tidefs.pc.in\"
                             \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/tidefs.pc\" @ONLY)")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/tidefs.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(TIDEFS_TOOLS AND NOT WIN32)
  # Bash completions: one file per program in tools/completion/.
  install(DIRECTORY tools/completion/ DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

  # Man pages: docs/man/NAME.SECTION.scd, made into NAME.SECTION by scdoc.
  find_program(TIDEFS_SCDOC scdoc)
  file(GLOB TIDEFS_MAN_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/*.scd)
  if(TIDEFS_SCDOC)
    set(TIDEFS_MAN_PAGES)
    foreach(src ${TIDEFS_MAN_SOURCES})
      get_filename_component(page ${src} NAME_WLE)  # tidefs.1
      string(REGEX MATCH "[0-9]$" section ${page})
      set(out ${CMAKE_CURRENT_BINARY_DIR}/man/${page})
      add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
        COMMAND sh -c "'${TIDEFS_SCDOC}' < '${src}' > '${out}.tmp' && mv '${out}.tmp' '${out}'"
        DEPENDS ${src}
        COMMENT "Generating man page ${page}"
        VERBATIM)
      list(APPEND TIDEFS_MAN_PAGES ${out})
      install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
    endforeach()
    add_custom_target(man ALL DEPENDS ${TIDEFS_MAN_PAGES})
  elseif(TIDEFS_MAN_SOURCES)
    message(STATUS "scdoc not found: the man pages are neither built nor installed")
  endif()
endif()
