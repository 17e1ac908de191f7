# SPDX-License-Identifier: MIT
# Run by the test test_inventory (cmake -P): lists this build's tests with
# ctest and fails naming every test without one of the kinds of
# cmake/testing.cmake, and every name that is not stable plain text.
#   -DCTEST=ctest -DBUILD_DIR=<build folder> -DKINDS=unit|scenario|...
execute_process(COMMAND ${CTEST} -N -LE "^(${KINDS})$"
  WORKING_DIRECTORY ${BUILD_DIR} OUTPUT_VARIABLE unlabelled RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ctest -N failed in ${BUILD_DIR}")
endif()
execute_process(COMMAND ${CTEST} -N
  WORKING_DIRECTORY ${BUILD_DIR} OUTPUT_VARIABLE all RESULT_VARIABLE status)

set(problems "")
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]*" lines "${unlabelled}")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "Test +#[0-9]+: " "" name "${line}")
  string(APPEND problems "  ${name}: no label of ${KINDS} (see cmake/testing.cmake)\n")
endforeach()

string(REGEX MATCHALL "Test +#[0-9]+: [^\n]*" lines "${all}")
list(LENGTH lines count)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "Test +#[0-9]+: " "" name "${line}")
  # Printed parameters: "16-byte object <...>", "# GetParam() = ...", and
  # anything that reads as an address or is not printable ASCII.
  if(name MATCHES "byte object <|GetParam\\(\\)|0x[0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]|[^ -~]")
    string(APPEND problems "  ${name}: not a stable name (give the parameterized case a name generator)\n")
  endif()
endforeach()

if(count EQUAL 0)
  message(FATAL_ERROR "ctest -N listed no tests in ${BUILD_DIR}")
endif()
if(problems)
  message(FATAL_ERROR "tests to mend:\n${problems}")
endif()
message(STATUS "${count} tests, each labelled and named in plain text")
