# SPDX-License-Identifier: MIT
# How tests are labelled, and scenario files as tests.
#
# Every test carries at least one of these ctest labels, so that a part of
# the suite can be run on its own (`ctest -L scenario`, `ctest -LE slow`):
#
#   unit              the simulator's pieces and programs, in process or as
#                     processes: chip, kernel model, devices, drivers, node,
#                     world, tools, the command-line convention
#   scenario          a scenario file run by vaivel-sim, passing when every
#                     expectation in it is met (vaivel_add_scenario)
#   kernel-agreement  the same workout or scenario on the kernel model and on
#                     FreeRTOS V7.1.0, required to agree (sim-freertos build)
#   image             the firmware image built for the Cortex-M3
#   slow              in addition to one of the above: minutes of virtual
#                     time on several node processes, or whole benchmarks
#
# A test made with vaivel_test (tests/CMakeLists.txt) takes the labels of
# its directory, the directory property VAIVEL_TEST_LABELS, which
# subdirectories inherit (tests/ sets `unit`), unless it names its own with
# LABELS; SLOW_CASES names the cases (a gtest filter) that are also `slow`.
# A test added with add_test or gtest_discover_tests directly must set its
# own LABELS: the test `test_inventory` fails, naming it, otherwise.

define_property(DIRECTORY PROPERTY VAIVEL_TEST_LABELS INHERITED
  BRIEF_DOCS "ctest labels of the tests vaivel_test makes in this directory"
  FULL_DOCS "See cmake/testing.cmake.")

set(VAIVEL_TEST_KINDS unit scenario kernel-agreement image slow)

# The labels of gtest cases discovered into the ctest list variable
# `list_var` (gtest_discover_tests(... TEST_LIST list_var)): set by a ctest
# script run after the discovery's own, since a list of labels does not
# survive gtest_discover_tests' PROPERTIES.
function(vaivel_label_discovered list_var)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${list_var}_labels.cmake")
  file(WRITE "${script}" "if(${list_var})\n  set_tests_properties(\${${list_var}} PROPERTIES LABELS \"${ARGN}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# vaivel_add_scenario(NAME FILE [ARGS option...] [LABELS label...] [TIMEOUT seconds])
#
# The ctest case NAME runs `vaivel-sim --quiet [ARGS] FILE` and passes when
# it ends with status 0: the run went through and every expectation of the
# scenario was met. The summary (with each failed expectation, its line and
# what was seen) is the test's output. FILE is taken from the calling
# directory when it is relative. Labelled `scenario` (and LABELS).
function(vaivel_add_scenario name file)
  cmake_parse_arguments(S "" "TIMEOUT" "ARGS;LABELS" ${ARGN})
  if(S_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vaivel_add_scenario(${name} ${file}): unexpected '${S_UNPARSED_ARGUMENTS}' "
                        "(ARGS, LABELS and TIMEOUT are known)")
  endif()
  get_filename_component(path "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "vaivel_add_scenario(${name}): no scenario file ${path}")
  endif()
  if(NOT S_TIMEOUT)
    set(S_TIMEOUT 600)
  endif()
  add_test(NAME ${name} COMMAND $<TARGET_FILE:vaivel-sim> --quiet ${S_ARGS} "${path}")
  set_tests_properties(${name} PROPERTIES LABELS "scenario;${S_LABELS}" TIMEOUT ${S_TIMEOUT})
endfunction()

# Every scenario file in `dir` that states an expectation ("at ... expect")
# as the test scenario.<file name without .scn>.
function(vaivel_add_scenarios_in dir)
  file(GLOB files CONFIGURE_DEPENDS "${dir}/*.scn")
  foreach(f IN LISTS files)
    file(STRINGS "${f}" expectations REGEX "^[ \t]*at[ \t]+[^#]*[ \t]expect[ \t]")
    if(expectations)
      get_filename_component(stem "${f}" NAME_WE)
      vaivel_add_scenario(scenario.${stem} "${f}")
    endif()
  endforeach()
endfunction()

# test_inventory: every test of this build carries one of the kinds above,
# and every test name is plain text (no bytes of a parameter, no address).
function(vaivel_add_test_inventory)
  list(JOIN VAIVEL_TEST_KINDS "|" kinds)
  add_test(NAME test_inventory
    COMMAND ${CMAKE_COMMAND} -DCTEST=${CMAKE_CTEST_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} "-DKINDS=${kinds}"
            -P ${PROJECT_SOURCE_DIR}/cmake/test_inventory.cmake)
  set_tests_properties(test_inventory PROPERTIES LABELS unit TIMEOUT 120)
endfunction()
