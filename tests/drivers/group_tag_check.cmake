# SPDX-License-Identifier: MIT
# Checks one group tag with the build's own check, in script mode:
#   cmake -DCODES=<c1,c2,...> [-DEXPECT=<literal>] -P group_tag_check.cmake
# The tag is given as character codes so that any character reaches the
# check unchanged. A refused tag stops with the check's FATAL_ERROR; a
# accepted one must give EXPECT.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/group_tag_literal.cmake)

string(REPLACE "," ";" code_list "${CODES}")
string(ASCII ${code_list} tag)
vaivel_group_tag_literal("${tag}" literal)
if(NOT literal STREQUAL EXPECT)
  message(FATAL_ERROR "tag codes ${CODES}: literal ${literal}, expected ${EXPECT}")
endif()
message(STATUS "accepted as ${literal}")
