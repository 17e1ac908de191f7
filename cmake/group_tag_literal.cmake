# SPDX-License-Identifier: MIT
# vaivel_group_tag_literal(tag out): the check of a group tag and its C
# string literal, apart from any target so that a script can use it too.
#
# Turns `tag` into a C string literal in `out`, after checking it. Letters and
# digits stand as they are; every other character is written as a three-digit
# octal escape, so quotes, backslashes and ';' survive the trip through the
# build tool's command line.
function(vaivel_group_tag_literal tag out)
  string(LENGTH "${tag}" length)
  if(NOT length EQUAL 3)
    message(FATAL_ERROR "VAIVEL_GROUP_TAG must be exactly three characters; \"${tag}\" has ${length}")
  endif()
  set(literal "")
  foreach(i RANGE 0 2)
    string(SUBSTRING "${tag}" ${i} 1 ch)
    string(HEX "${ch}" hex)
    math(EXPR code "0x${hex}")
    if(code LESS 32 OR code GREATER 126)
      message(FATAL_ERROR "VAIVEL_GROUP_TAG \"${tag}\": character ${i} (code ${code}) is not a printable ASCII character")
    endif()
    if(ch STREQUAL "<")
      message(FATAL_ERROR "VAIVEL_GROUP_TAG \"${tag}\": '<' ends a beacon and cannot be part of the tag")
    endif()
    if(ch MATCHES "^[A-Za-z0-9]$")
      string(APPEND literal "${ch}")
    else()
      math(EXPR d2 "${code} / 64")
      math(EXPR d1 "(${code} / 8) % 8")
      math(EXPR d0 "${code} % 8")
      string(APPEND literal "\\${d2}${d1}${d0}")
    endif()
  endforeach()
  set(${out} "\"${literal}\"" PARENT_SCOPE)
endfunction()
