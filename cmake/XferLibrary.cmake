# xfer_add_library(NAME <name> PREFIX <symbol prefix> DESCRIPTION <text>
#                  SOURCES <files...> [DEPENDS <libs...>]
#                  [PRIVATE_INCLUDES <dirs...>])
#
# Builds one library two ways from the same objects:
#   <name>_static  a static library for the internal tests (every symbol reachable),
#   <name>         the shared library lib<name>.so with a versioned SONAME that
#                  exports only the symbols starting with PREFIX (linker version script),
# and installs the shared library, its public header, the generated
# <name>_version.h that the public header includes, and a pkg-config file.
# PRIVATE_INCLUDES are folders of internal headers besides src/ (the tests
# that link <name>_static see them too).
set(XFER_SOVERSION 1)

function(xfer_add_library)
  cmake_parse_arguments(L "" "NAME;PREFIX;DESCRIPTION" "SOURCES;DEPENDS;PRIVATE_INCLUDES" ${ARGN})
  set(inc ${CMAKE_CURRENT_SOURCE_DIR}/include)
  string(TOUPPER ${L_NAME} upper)

  # The version macros, from the project's version.
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/include)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library_version.h.in
                 ${generated}/${L_NAME}_version.h @ONLY)

  add_library(${L_NAME}_objects OBJECT ${L_SOURCES})
  target_include_directories(${L_NAME}_objects
    PUBLIC $<BUILD_INTERFACE:${inc}> $<BUILD_INTERFACE:${generated}>
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${L_PRIVATE_INCLUDES})
  target_compile_definitions(${L_NAME}_objects PRIVATE ${upper}_BUILDING=1)
  foreach(dep ${L_DEPENDS})
    target_link_libraries(${L_NAME}_objects PUBLIC ${dep}_static)
  endforeach()

  add_library(${L_NAME}_static STATIC $<TARGET_OBJECTS:${L_NAME}_objects>)
  target_include_directories(${L_NAME}_static PUBLIC
    $<BUILD_INTERFACE:${inc}> $<BUILD_INTERFACE:${generated}>
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/src>)
  foreach(dir ${L_PRIVATE_INCLUDES})
    target_include_directories(${L_NAME}_static PUBLIC $<BUILD_INTERFACE:${dir}>)
  endforeach()
  foreach(dep ${L_DEPENDS})
    target_link_libraries(${L_NAME}_static PUBLIC ${dep}_static)
  endforeach()

  set(map ${CMAKE_CURRENT_BINARY_DIR}/${L_NAME}.map)
  # Written only when its text changes: a new date on it would relink the
  # library, and everything linked with it, at every configure.
  file(CONFIGURE OUTPUT ${map} CONTENT "{\n  global: ${L_PREFIX}*;\n  local: *;\n};\n")
  add_library(${L_NAME} SHARED $<TARGET_OBJECTS:${L_NAME}_objects>)
  target_include_directories(${L_NAME} PUBLIC
    $<BUILD_INTERFACE:${inc}> $<BUILD_INTERFACE:${generated}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  foreach(dep ${L_DEPENDS})
    target_link_libraries(${L_NAME} PUBLIC ${dep})
  endforeach()
  target_link_options(${L_NAME} PRIVATE -Wl,--version-script=${map} -Wl,--no-undefined)
  set_target_properties(${L_NAME} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${XFER_SOVERSION}
    PUBLIC_HEADER "${inc}/${L_NAME}.h;${generated}/${L_NAME}_version.h"
    LINK_DEPENDS ${map})
  add_library(xfer::${L_NAME} ALIAS ${L_NAME})

  install(TARGETS ${L_NAME} EXPORT xferTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

  # The .pc file finds its prefix from its own place, so an install with
  # `cmake --install --prefix DIR` (or a moved tree) stays usable.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
  else()
    file(RELATIVE_PATH up "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
    string(REGEX REPLACE "/$" "" up "${up}")
    set(PC_PREFIX "\${pcfiledir}/${up}")
    set(PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  endif()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
  else()
    set(PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
  set(PC_NAME ${L_NAME})
  set(PC_DESCRIPTION "${L_DESCRIPTION}")
  set(PC_REQUIRES "")
  foreach(dep ${L_DEPENDS})
    string(APPEND PC_REQUIRES "${dep} ")
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/library.pc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${L_NAME}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${L_NAME}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# Installs the CMake package: find_package(xfer) gives xfer::portsvc,
# xfer::blkxfer, xfer::plnxfer and xfer::ldrxfer.
function(xfer_install_package)
  include(CMakePackageConfigHelpers)
  set(dest ${CMAKE_INSTALL_LIBDIR}/cmake/xfer)
  install(EXPORT xferTargets NAMESPACE xfer:: DESTINATION ${dest})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/xferConfig.cmake.in
    ${PROJECT_BINARY_DIR}/xferConfig.cmake INSTALL_DESTINATION ${dest})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/xferConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/xferConfig.cmake
                ${PROJECT_BINARY_DIR}/xferConfigVersion.cmake DESTINATION ${dest})
endfunction()
