# add_launcher(<target> PAYLOAD <file> | NO_PAYLOAD
#              [OUTPUT_NAME <name>] [OUTPUT_DIRECTORY <dir>] [DEPENDS <targets>...])
#
# Builds one launcher executable around an installer. Each launcher gets a
# directory of its own, so that it never sits beside files it did not bring.

set(LAUNCHER_PRODUCT_NAME "Installer launcher" CACHE STRING "Version record: product name")
set(LAUNCHER_PRODUCT_VERSION "${PROJECT_VERSION}.0" CACHE STRING "Version record: four dotted numbers")
set(LAUNCHER_COMPANY "" CACHE STRING "Version record: company name")
set(LAUNCHER_DESCRIPTION "Runs the embedded installer with administrator rights" CACHE STRING
    "Version record: file description")
set(LAUNCHER_COPYRIGHT "" CACHE STRING "Version record: copyright")
set(LAUNCHER_ICON "" CACHE FILEPATH "Icon of the launcher (.ico); empty means the project's own")

function(_launcher_icon out_var)
  if(LAUNCHER_ICON)
    set(${out_var} "${LAUNCHER_ICON}" PARENT_SCOPE)
    return()
  endif()
  set(icon "${CMAKE_BINARY_DIR}/generated/launcher.ico")
  if(NOT TARGET launcher_icon)
    add_custom_command(
      OUTPUT "${icon}"
      COMMAND "${PROJECT_SOURCE_DIR}/cmake/make-icon.sh" "${icon}"
      DEPENDS "${PROJECT_SOURCE_DIR}/cmake/make-icon.sh"
      COMMENT "Drawing the launcher icon"
      VERBATIM)
    add_custom_target(launcher_icon DEPENDS "${icon}")
  endif()
  set(${out_var} "${icon}" PARENT_SCOPE)
endfunction()

function(_rc_string out_var text)
  # Resource-script string literal: quotes are doubled, backslashes escaped.
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\"\"" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

function(add_launcher target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "NO_PAYLOAD" "PAYLOAD;OUTPUT_NAME;OUTPUT_DIRECTORY" "DEPENDS")
  if(NOT ARG_NO_PAYLOAD AND NOT ARG_PAYLOAD)
    message(FATAL_ERROR "add_launcher(${target}): PAYLOAD or NO_PAYLOAD is required")
  endif()
  if(NOT ARG_OUTPUT_NAME)
    set(ARG_OUTPUT_NAME "${target}")
  endif()
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/launchers/${target}")
  endif()
  if(NOT LAUNCHER_PRODUCT_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "LAUNCHER_PRODUCT_VERSION must be four dotted numbers, not '${LAUNCHER_PRODUCT_VERSION}'")
  endif()

  _launcher_icon(icon)
  set(LAUNCHER_ICON_FILE "${icon}")
  set(LAUNCHER_MANIFEST "${LAUNCHER_SOURCE_DIR}/wrapper4wrapper.manifest")
  set(LAUNCHER_ICON "${icon}")
  if(ARG_NO_PAYLOAD)
    set(LAUNCHER_PAYLOAD_LINE "// no installer embedded")
  else()
    set(LAUNCHER_PAYLOAD_LINE "100 RCDATA \"${ARG_PAYLOAD}\"")
  endif()
  set(LAUNCHER_VERSION "${LAUNCHER_PRODUCT_VERSION}")
  string(REPLACE "." "," LAUNCHER_VERSION_COMMAS "${LAUNCHER_PRODUCT_VERSION}")
  set(LAUNCHER_FILE_NAME "${ARG_OUTPUT_NAME}.exe")
  foreach(field PRODUCT_NAME COMPANY DESCRIPTION COPYRIGHT)
    _rc_string(LAUNCHER_${field} "${LAUNCHER_${field}}")
  endforeach()

  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}.rc")
  configure_file("${LAUNCHER_SOURCE_DIR}/wrapper4wrapper.rc.in" "${rc}" @ONLY)

  # The code is compiled once for every launcher; only the resources differ.
  if(NOT TARGET launcher_main)
    add_library(launcher_main OBJECT "${LAUNCHER_SOURCE_DIR}/wrapper4wrapper.cpp")
    target_link_libraries(launcher_main PUBLIC pmk)
  endif()
  add_executable(${target} WIN32 "${rc}")
  target_link_libraries(${target} PRIVATE launcher_main pmk)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${ARG_OUTPUT_NAME}"
    RUNTIME_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIRECTORY}"
    # Known at configure time, for tests that pass it to Windows programs.
    LAUNCHER_PATH "${ARG_OUTPUT_DIRECTORY}/${ARG_OUTPUT_NAME}.exe")
  # Page-aligned sections are mapped straight from the file, so a large
  # payload is never read into private memory at load.
  target_link_options(${target} PRIVATE -Wl,--file-alignment=4096 -s)
  set(deps "${LAUNCHER_MANIFEST}" "${icon}")
  if(NOT ARG_NO_PAYLOAD)
    list(APPEND deps "${ARG_PAYLOAD}")
  endif()
  set_source_files_properties("${rc}" PROPERTIES OBJECT_DEPENDS "${deps}")
  if(TARGET launcher_icon)
    add_dependencies(${target} launcher_icon)
  endif()
  if(ARG_DEPENDS)
    add_dependencies(${target} ${ARG_DEPENDS})
  endif()
endfunction()
