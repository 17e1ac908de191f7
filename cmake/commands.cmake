# SPDX-License-Identifier: MIT
# The programs the build makes for users (commands, tools, benchmarks) and
# what the command-line convention test expects of each.
#
#   vaivel_command(<target> NO_ARGUMENTS_STATUS <n> NO_ARGUMENTS_SAYS <text> [LONG])
#
# LONG: without arguments the program runs a whole benchmark or soak, which
# under the sanitizers outlasts a test's time limit; that case is then
# skipped there (the plain build runs it).
#
# registers an executable target: the test runs it with --help, --version,
# an unknown option, --x=1, odd argument lists, and with no argument at all,
# when it must end with status <n> and print <text> (on standard output or
# standard error). Add a row for every program you add, next to its
# add_executable.
function(vaivel_command target)
  cmake_parse_arguments(C "LONG" "NO_ARGUMENTS_STATUS;NO_ARGUMENTS_SAYS" "" ${ARGN})
  if(NOT DEFINED C_NO_ARGUMENTS_STATUS OR NOT DEFINED C_NO_ARGUMENTS_SAYS OR C_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vaivel_command(${target} NO_ARGUMENTS_STATUS <n> NO_ARGUMENTS_SAYS <text>)")
  endif()
  if(C_NO_ARGUMENTS_SAYS MATCHES "[\t\n]")
    message(FATAL_ERROR "vaivel_command(${target}): NO_ARGUMENTS_SAYS holds a tab or a line break")
  endif()
  set_property(GLOBAL APPEND PROPERTY VAIVEL_COMMANDS ${target})
  if(C_LONG)
    set(long long)
  else()
    set(long short)
  endif()
  set_property(GLOBAL PROPERTY VAIVEL_COMMAND_${target} "${C_NO_ARGUMENTS_STATUS}\t${C_NO_ARGUMENTS_SAYS}\t${long}")
endfunction()

# Writes <file>, one registered program a line (name, path, status and text
# without arguments, tab-separated), once every directory has registered its
# programs, and makes <test_target> depend on all of them.
function(vaivel_command_table file test_target)
  cmake_language(EVAL CODE "
    cmake_language(DEFER DIRECTORY \"${CMAKE_SOURCE_DIR}\" CALL _vaivel_write_command_table \"${file}\" \"${test_target}\")")
endfunction()

function(_vaivel_write_command_table file test_target)
  get_property(commands GLOBAL PROPERTY VAIVEL_COMMANDS)
  set(content "")
  foreach(target IN LISTS commands)
    get_property(row GLOBAL PROPERTY VAIVEL_COMMAND_${target})
    string(APPEND content "$<TARGET_FILE_NAME:${target}>\t$<TARGET_FILE:${target}>\t${row}\n")
    add_dependencies(${test_target} ${target})
  endforeach()
  file(GENERATE OUTPUT "${file}" CONTENT "${content}")
endfunction()
