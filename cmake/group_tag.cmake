# SPDX-License-Identifier: MIT
# The group tag: the three characters that open every LED-state beacon of a
# group of nodes and by which a node recognises its group's beacons. Every
# node of a group is built with the same tag.
#
# VAIVEL_GROUP_TAG is checked here, at configure time: exactly three
# printable ASCII characters, none of them "<" (the beacon's terminator). It
# reaches the firmware as the compile definition VAIVEL_GROUP_TAG, a C string
# literal, through the interface library vaivel_group_tag; config.h makes it
# CLAVEB unless the compile defines CLAVEB itself (a build of the firmware
# for another group).

set(VAIVEL_GROUP_TAG "VVL" CACHE STRING
  "Group tag of the LED-state beacons: exactly three printable characters, without '<'")

include(${CMAKE_CURRENT_LIST_DIR}/group_tag_literal.cmake)

vaivel_group_tag_literal("${VAIVEL_GROUP_TAG}" VAIVEL_GROUP_TAG_LITERAL)
message(STATUS "vaivel: group tag ${VAIVEL_GROUP_TAG_LITERAL}")

add_library(vaivel_group_tag INTERFACE)
target_compile_definitions(vaivel_group_tag INTERFACE "VAIVEL_GROUP_TAG=${VAIVEL_GROUP_TAG_LITERAL}")
