# add_launcher(<target> PAYLOAD <file> [LINK_PAYLOAD] | NO_PAYLOAD
#              [OUTPUT_NAME <name>] [OUTPUT_DIRECTORY <dir>] [INSTALLER_TEMP private|user]
#              [DEPENDS <targets>...])
#
# Builds one launcher around an installer. Each launcher gets a directory of
# its own, so that it never sits beside files it did not bring. The
# LAUNCHER_* cache variables below give its icon and version texts and, with
# LAUNCHER_SIGN_CERT and LAUNCHER_SIGN_KEY, sign it once it is written.
# INSTALLER_TEMP (default LAUNCHER_INSTALLER_TEMP) is the installer's TEMP:
# private, inside the launcher's administrators-only directory, or the user's.
#
# Every launcher with a payload is written by launcher-wrap, built for the
# build machine, from the prebuilt launcher (target launcher_template, which
# carries the icon and texts): the payload is streamed into place, never
# compiled or linked, so its size costs neither memory nor a linker's limits.
# A launcher without a payload is linked with its resources compiled.

set(LAUNCHER_PRODUCT_NAME "Installer launcher" CACHE STRING "Version record: product name")
set(LAUNCHER_PRODUCT_VERSION "${PROJECT_VERSION}.0" CACHE STRING "Version record: four dotted numbers")
set(LAUNCHER_COMPANY "" CACHE STRING "Version record: company name")
set(LAUNCHER_DESCRIPTION "Runs the embedded installer with administrator rights" CACHE STRING
    "Version record: file description")
set(LAUNCHER_COPYRIGHT "" CACHE STRING "Version record: copyright")
set(LAUNCHER_ICON "" CACHE FILEPATH "Icon of the launcher (.ico); empty means the project's own")
set(LAUNCHER_SIGN_CERT "" CACHE FILEPATH
    "Code signing: certificate file (PEM or DER) for osslsigncode; with LAUNCHER_SIGN_KEY signs every launcher that carries an installer")
set(LAUNCHER_SIGN_KEY "" CACHE FILEPATH "Code signing: private key file (PEM or DER, not encrypted)")
set(LAUNCHER_INSTALLER_TEMP "user" CACHE STRING
    "The installer's TEMP: private (inside the launcher's administrators-only directory) or user (the user's own)")
set_property(CACHE LAUNCHER_INSTALLER_TEMP PROPERTY STRINGS user private)

# A resource's size is a 32-bit field. launcher-wrap refuses, at build time,
# the few sizes below it that the launcher's image cannot hold besides its
# code and other resources (README.md, "Limits").
set(LAUNCHER_MAX_PAYLOAD 4294967295)

# A payload known when the project is configured is checked then, so that
# one too large for a launcher stops the configuration, not a build step.
function(_launcher_check_payload payload)
  if(EXISTS "${payload}" AND NOT IS_DIRECTORY "${payload}")
    file(SIZE "${payload}" size)
    if(size GREATER LAUNCHER_MAX_PAYLOAD)
      message(FATAL_ERROR "installer '${payload}' is too large to embed (${size} bytes; a resource holds at most ${LAUNCHER_MAX_PAYLOAD})")
    endif()
  endif()
endfunction()

set(LAUNCHER_WRAP_CHECK_TOOL "" CACHE FILEPATH
    "launcher-wrap for this machine, which checks LAUNCHER_INSTALLER when the project is configured; empty: built then")
set(_LAUNCHER_WRAP_SOURCE "${CMAKE_CURRENT_LIST_DIR}/../tools/wrap")

# launcher-wrap for this machine, for the installer gate at configure time:
# the one given, or one built now in the build tree (once; after that the
# build only checks that it is up to date).
function(_launcher_gate_tool out_var)
  if(LAUNCHER_WRAP_CHECK_TOOL)
    set(${out_var} "${LAUNCHER_WRAP_CHECK_TOOL}" PARENT_SCOPE)
    return()
  endif()
  set(dir "${CMAKE_BINARY_DIR}/installer-gate")
  if(NOT EXISTS "${dir}/CMakeCache.txt")
    execute_process(COMMAND "${CMAKE_COMMAND}" -S "${_LAUNCHER_WRAP_SOURCE}" -B "${dir}" -G Ninja
                            -DCMAKE_BUILD_TYPE=Release
                    RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "Configuring launcher-wrap, which checks LAUNCHER_INSTALLER, failed:\n${log}")
    endif()
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${dir}" --target launcher_wrap
                  RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Building launcher-wrap, which checks LAUNCHER_INSTALLER, failed:\n${log}")
  endif()
  set(${out_var} "${dir}/launcher-wrap" PARENT_SCOPE)
endfunction()

# The settings are checked once, when the project is configured, so that a
# bad value stops the configuration rather than a build step.
function(_launcher_check_settings)
  # Through the one gate for installers, launcher-wrap's own check, which
  # make launcher and the wrapping itself go through too.
  if(LAUNCHER_INSTALLER)
    _launcher_gate_tool(tool)
    execute_process(COMMAND "${tool}" --check-installer "${LAUNCHER_INSTALLER}"
                    RESULT_VARIABLE status ERROR_VARIABLE refusal OUTPUT_QUIET)
    if(NOT status EQUAL 0)
      string(REGEX REPLACE "^error: installer (.*)\n$" "LAUNCHER_INSTALLER \\1" refusal "${refusal}")
      message(FATAL_ERROR "${refusal}")
    elseif(refusal)
      # What the gate can only warn of (a checksum that does not match, or
      # nothing by which a cut copy could be told).
      string(REGEX REPLACE "\n$" "" refusal "${refusal}")
      string(REGEX REPLACE "(^|\n)warning: installer " "\\1LAUNCHER_INSTALLER " refusal "${refusal}")
      message(WARNING "${refusal}")
    endif()
  endif()

  set(version "${LAUNCHER_PRODUCT_VERSION}")
  if(NOT version MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "LAUNCHER_PRODUCT_VERSION '${version}' is not four dotted numbers, each 0 to 65535")
  endif()
  string(REPLACE "." ";" parts "${version}")
  foreach(part IN LISTS parts)
    string(REGEX REPLACE "^0+([0-9])" "\\1" part "${part}")
    string(LENGTH "${part}" digits)
    if(digits GREATER 5 OR part GREATER 65535)
      message(FATAL_ERROR "LAUNCHER_PRODUCT_VERSION '${version}' is not four dotted numbers, each 0 to 65535")
    endif()
  endforeach()

  set(controls "")
  foreach(code RANGE 1 31)
    string(ASCII ${code} c)
    list(APPEND controls "${c}")
  endforeach()
  string(ASCII 127 c)
  list(APPEND controls "${c}")
  foreach(field PRODUCT_NAME PRODUCT_VERSION COMPANY DESCRIPTION COPYRIGHT)
    set(text "${LAUNCHER_${field}}")
    foreach(c IN LISTS controls)
      string(FIND "${text}" "${c}" at)
      if(NOT at EQUAL -1)
        message(FATAL_ERROR "LAUNCHER_${field} holds a control character")
      endif()
    endforeach()
    string(LENGTH "${text}" bytes)
    if(bytes GREATER 256)
      message(FATAL_ERROR "LAUNCHER_${field} '${text}' is longer than 256 bytes")
    endif()
  endforeach()

  if(LAUNCHER_ICON)
    if(NOT EXISTS "${LAUNCHER_ICON}" OR IS_DIRECTORY "${LAUNCHER_ICON}")
      message(FATAL_ERROR "LAUNCHER_ICON '${LAUNCHER_ICON}' is not an existing file")
    endif()
    file(READ "${LAUNCHER_ICON}" header LIMIT 6 HEX)
    # Reserved 0, type 1 (an icon, not a cursor), and at least one image.
    string(LENGTH "${header}" digits)
    if(NOT digits EQUAL 12 OR NOT header MATCHES "^00000100" OR header STREQUAL "000001000000")
      message(FATAL_ERROR "LAUNCHER_ICON '${LAUNCHER_ICON}' is not an icon file with at least one image")
    endif()
  endif()

  if(NOT LAUNCHER_INSTALLER_TEMP STREQUAL "" AND NOT LAUNCHER_INSTALLER_TEMP MATCHES "^(private|user)$")
    message(FATAL_ERROR "LAUNCHER_INSTALLER_TEMP '${LAUNCHER_INSTALLER_TEMP}' is not private or user")
  endif()

  if((LAUNCHER_SIGN_CERT AND NOT LAUNCHER_SIGN_KEY) OR (LAUNCHER_SIGN_KEY AND NOT LAUNCHER_SIGN_CERT))
    message(FATAL_ERROR "LAUNCHER_SIGN_CERT and LAUNCHER_SIGN_KEY go together: give both or neither")
  endif()
  foreach(file LAUNCHER_SIGN_CERT LAUNCHER_SIGN_KEY)
    if(${file} AND (NOT EXISTS "${${file}}" OR IS_DIRECTORY "${${file}}"))
      message(FATAL_ERROR "${file} '${${file}}' is not an existing file")
    endif()
  endforeach()
  if(LAUNCHER_SIGN_CERT)
    find_program(OSSLSIGNCODE osslsigncode)
    if(NOT OSSLSIGNCODE)
      message(FATAL_ERROR "Signing needs osslsigncode (Debian package osslsigncode)")
    endif()
  endif()
endfunction()
_launcher_check_settings()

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

# The prebuilt launcher (target launcher_template, with the settings above)
# and the host build of launcher-wrap (target launcher_wrap_host), made on
# first use; their paths.
function(launcher_wrap_tools template_var tool_var)
  set(template_dir "${CMAKE_BINARY_DIR}/launchers/launcher_template")
  if(NOT TARGET launcher_template)
    add_launcher(launcher_template NO_PAYLOAD OUTPUT_NAME launcher OUTPUT_DIRECTORY "${template_dir}")
  endif()
  set(host "${CMAKE_BINARY_DIR}/host-tools")
  if(NOT TARGET launcher_wrap_host)
    include(ExternalProject)
    set(source "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tools/wrap")
    # The build machine's own compiler: nothing of the cross build's
    # toolchain is passed on.
    ExternalProject_Add(launcher_wrap_host
      SOURCE_DIR "${source}"
      BINARY_DIR "${host}"
      CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release
      BUILD_BYPRODUCTS "${host}/launcher-wrap"
      INSTALL_COMMAND ""
      USES_TERMINAL_BUILD OFF)
    # Built again when a source changes, and only then: make launcher checks
    # it on every run. (A new source file comes with a change of the tool's
    # CMakeLists.txt, which configures the project again; a glob checked on
    # every build would cost make launcher a run of CMake.)
    file(GLOB sources "${source}/*.cpp" "${source}/*.h" "${source}/CMakeLists.txt")
    list(APPEND sources "${PROJECT_SOURCE_DIR}/CMakeLists.txt" "${PROJECT_SOURCE_DIR}/cmake/BuildFlags.cmake")
    ExternalProject_Add_StepDependencies(launcher_wrap_host build ${sources})
  endif()
  set(${template_var} "${template_dir}/launcher.exe" PARENT_SCOPE)
  set(${tool_var} "${host}/launcher-wrap" PARENT_SCOPE)
endfunction()

function(_rc_string out_var text)
  # Resource-script string literal: quotes are doubled, backslashes escaped.
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\"\"" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

function(add_launcher target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "NO_PAYLOAD;LINK_PAYLOAD"
                        "PAYLOAD;OUTPUT_NAME;OUTPUT_DIRECTORY;INSTALLER_TEMP" "DEPENDS")
  if(NOT ARG_NO_PAYLOAD AND NOT ARG_PAYLOAD)
    message(FATAL_ERROR "add_launcher(${target}): PAYLOAD or NO_PAYLOAD is required")
  endif()
  if(NOT ARG_OUTPUT_NAME)
    set(ARG_OUTPUT_NAME "${target}")
  endif()
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/launchers/${target}")
  endif()
  set(output "${ARG_OUTPUT_DIRECTORY}/${ARG_OUTPUT_NAME}.exe")
  if(ARG_NO_PAYLOAD)
    _launcher_link(${target} "${ARG_OUTPUT_NAME}" "${ARG_OUTPUT_DIRECTORY}")
  elseif(ARG_LINK_PAYLOAD)
    # Linked with the resource compiler, past launcher-wrap's check: for a
    # test of the launcher around a payload that Windows refuses to start.
    _rc_string(payload "${ARG_PAYLOAD}")
    set(LAUNCHER_PAYLOAD_LINE "100 RCDATA \"${payload}\"")
    _launcher_link(${target} "${ARG_OUTPUT_NAME}" "${ARG_OUTPUT_DIRECTORY}")
    set_property(SOURCE "${CMAKE_CURRENT_BINARY_DIR}/${target}.rc" APPEND PROPERTY OBJECT_DEPENDS "${ARG_PAYLOAD}")
  else()
    _launcher_check_payload("${ARG_PAYLOAD}")
    if(NOT ARG_INSTALLER_TEMP)
      set(ARG_INSTALLER_TEMP "${LAUNCHER_INSTALLER_TEMP}")
    endif()
    if(NOT ARG_INSTALLER_TEMP)
      set(ARG_INSTALLER_TEMP user)
    endif()
    launcher_wrap_tools(template tool)
    set(sign_command "")
    if(LAUNCHER_SIGN_CERT)
      set(sign_command COMMAND sh "${PROJECT_SOURCE_DIR}/cmake/sign-launcher.sh" "${OSSLSIGNCODE}"
                       "${LAUNCHER_SIGN_CERT}" "${LAUNCHER_SIGN_KEY}" "${LAUNCHER_PRODUCT_NAME}" "${output}")
    endif()
    add_custom_command(
      OUTPUT "${output}"
      COMMAND "${tool}" --installer "${ARG_PAYLOAD}" --output "${output}" --template "${template}"
              --installer-temp "${ARG_INSTALLER_TEMP}"
      ${sign_command}
      DEPENDS "${ARG_PAYLOAD}" launcher_template "${tool}" launcher_wrap_host ${ARG_DEPENDS}
              ${LAUNCHER_SIGN_CERT} ${LAUNCHER_SIGN_KEY}
      COMMENT "Wrapping ${ARG_PAYLOAD} into ${output}"
      VERBATIM)
    add_custom_target(${target} ALL DEPENDS "${output}")
  endif()
  # Known at configure time, for tests that pass them to Windows programs.
  set_target_properties(${target} PROPERTIES LAUNCHER_PATH "${output}" LAUNCHER_PAYLOAD "${ARG_PAYLOAD}")
  if(ARG_DEPENDS)
    add_dependencies(${target} ${ARG_DEPENDS})
  endif()
endfunction()

# The launcher linked with its resources compiled: manifest, icon and
# version record, no payload.
function(_launcher_link target name directory)
  _launcher_icon(icon)
  _rc_string(LAUNCHER_MANIFEST "${LAUNCHER_SOURCE_DIR}/wrapper4wrapper.manifest")
  _rc_string(LAUNCHER_ICON "${icon}")
  set(LAUNCHER_VERSION "${LAUNCHER_PRODUCT_VERSION}")
  # The resource compiler reads a leading zero as octal: 2024.01.09.0 must
  # give the numbers 2024, 1, 9 and 0.
  string(REPLACE "." ";" parts "${LAUNCHER_PRODUCT_VERSION}")
  list(TRANSFORM parts REPLACE "^0+([0-9])" "\\1")
  string(REPLACE ";" "," LAUNCHER_VERSION_COMMAS "${parts}")
  _rc_string(LAUNCHER_FILE_NAME "${name}.exe")
  foreach(field PRODUCT_NAME COMPANY DESCRIPTION COPYRIGHT)
    _rc_string(LAUNCHER_${field} "${LAUNCHER_${field}}")
  endforeach()

  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}.rc")
  configure_file("${LAUNCHER_SOURCE_DIR}/wrapper4wrapper.rc.in" "${rc}" @ONLY)

  # The code is compiled once for every launcher; only the resources differ.
  if(NOT TARGET launcher_main)
    add_library(launcher_main OBJECT "${LAUNCHER_SOURCE_DIR}/wrapper4wrapper.cpp")
    target_link_libraries(launcher_main PUBLIC launcher_units pmk)
  endif()
  add_executable(${target} WIN32 "${rc}")
  target_link_libraries(${target} PRIVATE launcher_main launcher_units pmk)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${name}"
    RUNTIME_OUTPUT_DIRECTORY "${directory}")
  # Page-aligned sections are mapped straight from the file, so a large
  # payload is never read into private memory at load.
  target_link_options(${target} PRIVATE -Wl,--file-alignment=4096 -s)
  set_source_files_properties("${rc}" PROPERTIES OBJECT_DEPENDS "${LAUNCHER_SOURCE_DIR}/wrapper4wrapper.manifest;${icon}")
  if(TARGET launcher_icon)
    add_dependencies(${target} launcher_icon)
  endif()
endfunction()
