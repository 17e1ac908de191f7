# SPDX-License-Identifier: MIT
# The commit the build was configured from, for every program's --version:
# `git describe` of the source tree (a tag when there is one, else the
# abbreviated commit, "-dirty" with uncommitted changes), or "unknown" in a
# tree that is not a git checkout (an unpacked source archive) or without
# git. The configuration runs again when HEAD moves, so the figure follows
# commits; uncommitted edits made after configuring are not seen.
set(VAIVEL_COMMIT "unknown")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} describe --tags --always --dirty --abbrev=10
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE _vaivel_describe
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE _vaivel_describe_status)
  if(_vaivel_describe_status EQUAL 0 AND _vaivel_describe MATCHES "^[A-Za-z0-9._+-]+$")
    set(VAIVEL_COMMIT "${_vaivel_describe}")
  endif()
  execute_process(
    COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir --symbolic-full-name HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE _vaivel_git_paths
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  string(REPLACE "\n" ";" _vaivel_git_paths "${_vaivel_git_paths}")
  list(LENGTH _vaivel_git_paths _vaivel_n)
  if(_vaivel_n GREATER_EQUAL 1)
    list(GET _vaivel_git_paths 0 _vaivel_git_dir)
    set(_vaivel_watch ${_vaivel_git_dir}/HEAD)
    if(_vaivel_n GREATER_EQUAL 2)
      list(GET _vaivel_git_paths 1 _vaivel_ref)
      if(EXISTS ${_vaivel_git_dir}/${_vaivel_ref})
        list(APPEND _vaivel_watch ${_vaivel_git_dir}/${_vaivel_ref})
      endif()
    endif()
    foreach(f IN LISTS _vaivel_watch)
      if(EXISTS ${f})
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
      endif()
    endforeach()
  endif()
  unset(_vaivel_describe)
  unset(_vaivel_describe_status)
  unset(_vaivel_git_paths)
  unset(_vaivel_git_dir)
  unset(_vaivel_ref)
  unset(_vaivel_watch)
  unset(_vaivel_n)
endif()
