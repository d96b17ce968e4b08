# CLI11, the header-only argument parser of the programs (Debian: libcli11-dev). Gives the target
# CLI11::CLI11: from CLI11's own package configuration when there is one, else from the header
# found on the include path.
find_package(CLI11 2.1 CONFIG QUIET)
if(NOT TARGET CLI11::CLI11)
  find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp)
  if(NOT CLI11_INCLUDE_DIR)
    message(FATAL_ERROR "CLI11 not found (CLI/CLI.hpp): install libcli11-dev")
  endif()
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
  target_include_directories(CLI11::CLI11 INTERFACE ${CLI11_INCLUDE_DIR})
endif()

# The programs' shared command-line style and log lines (examples/common/program_cli.h,
# log_line.h): header-only, used by aiservice-client, aiservice-reference-service, binder-host and
# aiservice-conformance.
add_library(aiservice_program_cli INTERFACE)
target_include_directories(aiservice_program_cli INTERFACE ${CMAKE_CURRENT_LIST_DIR}/../examples/common)
target_link_libraries(aiservice_program_cli INTERFACE CLI11::CLI11)
