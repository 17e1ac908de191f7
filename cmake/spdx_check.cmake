# Run by the test spdx_lines (cmake -P): every source, header, CMake file,
# linker script and shell script of the project carries the line
# "SPDX-License-Identifier: MIT" among its first five lines, so a new file
# cannot leave it out unnoticed. Nothing of the kernel is in the tree; build
# folders are not looked at.
#   -DSOURCE_DIR=<repository>
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.c ${SOURCE_DIR}/*.S ${SOURCE_DIR}/*.cmake
  ${SOURCE_DIR}/*.ld ${SOURCE_DIR}/*.sh ${SOURCE_DIR}/CMakeLists.txt ${SOURCE_DIR}/Makefile ${SOURCE_DIR}/.ci/*)
set(missing "")
set(count 0)
foreach(f IN LISTS files)
  if(f MATCHES "^(build|\\.git)/")
    continue()
  endif()
  math(EXPR count "${count} + 1")
  file(STRINGS ${SOURCE_DIR}/${f} head LIMIT_COUNT 5)
  if(NOT head MATCHES "SPDX-License-Identifier: MIT")
    string(APPEND missing "  ${f}\n")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "files without an \"SPDX-License-Identifier: MIT\" line among their first five:\n${missing}")
endif()
message(STATUS "${count} files, each with its SPDX line")
