# SPDX-License-Identifier: MIT
# Finds the FreeRTOS V7.1.0 kernel sources. The kernel is never part of the
# repository; it comes from
#   1. FREERTOS_KERNEL_PATH (cache variable, else the environment variable of
#      that name): a folder whose Source/ holds tasks.c, queue.c, list.c,
#      include/ and portable/;
#   2. otherwise, when VAIVEL_FETCH_FREERTOS is ON and the network allows, a
#      shallow clone of tag V7.1.0 of the FreeRTOS-Kernel repository with
#      FetchContent, into this build tree.
# Without either the kernel is "not available": callers skip what needs it and
# say so; configuring never fails because of it.
#
# Result (include mode):
#   VAIVEL_FREERTOS_FOUND       TRUE or FALSE
#   VAIVEL_FREERTOS_SOURCE_DIR  the kernel's Source/ folder when found
#   VAIVEL_FREERTOS_REASON      why it is not available, when not found
#
#   VAIVEL_FREERTOS_COMPILE_OPTIONS  flags every build of the kernel's
#                               sources must use (below)
#   VAIVEL_FREERTOS_HEAP_SOURCE the heap scheme's source file (FREERTOS_HEAP)
#   freertos_config             an INTERFACE target carrying FreeRTOSConfig.h
#
# The knobs are named as in the kernel's own CMake integration (its
# CMakeLists.txt from V10.4 on), so that whoever knows it finds them here:
#   freertos_config   the kernel's configuration: defined here, as an
#                     INTERFACE library whose include directory holds the
#                     repository's FreeRTOSConfig.h, unless the including
#                     project defined one already; every build of the
#                     kernel's sources links it.
#   FREERTOS_HEAP     the heap scheme: 1, 2 or 3 (V7.1.0's
#                     portable/MemMang/heap_N.c), or the path of a heap
#                     source of one's own; default 2, which the firmware's
#                     budgets and the kernel model's accounting describe.
#   FREERTOS_PORT     the port: GCC_ARM_CM3 for the board (cmake/target.cmake);
#                     A_CUSTOM_PORT, the project's own sim port (sim/port),
#                     for the simulator on the real kernel (sim/kernel).
#
# V7.1.0 keeps a recursive mutex's nesting count in a pointer member of the
# queue (uxRecursiveCallCount is pcReadFrom) and gives the mutex back when
# that pointer, decremented, compares equal to NULL. GCC takes pointer
# arithmetic to never yield NULL and deletes that test: built with the
# default flags, xSemaphoreGiveRecursive never releases the mutex (seen with
# Debian's arm-none-eabi-gcc 12 at -Os and the host's g++ at -O2).
# -fno-delete-null-pointer-checks keeps the comparison.
#
# A failed download would stop the configure step if FetchContent ran here,
# so the download runs in a child cmake that executes this same file in script
# mode (-DVAIVEL_FREERTOS_FETCH_DIR=... -P freertos.cmake); its failure is
# reported as a status message.

# The repository may be given (a mirror, or for the tests a path that fails).
if(NOT VAIVEL_FREERTOS_GIT_REPOSITORY)
  set(VAIVEL_FREERTOS_GIT_REPOSITORY "https://github.com/FreeRTOS/FreeRTOS-Kernel.git")
endif()
set(VAIVEL_FREERTOS_GIT_TAG "V7.1.0")

# ---- Script mode: the download itself ----
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED VAIVEL_FREERTOS_FETCH_DIR)
  include(FetchContent)
  FetchContent_Populate(freertos_kernel
    QUIET
    GIT_REPOSITORY ${VAIVEL_FREERTOS_GIT_REPOSITORY}
    GIT_TAG ${VAIVEL_FREERTOS_GIT_TAG}
    GIT_SHALLOW TRUE
    GIT_PROGRESS FALSE
    SOURCE_DIR ${VAIVEL_FREERTOS_FETCH_DIR}/src
    BINARY_DIR ${VAIVEL_FREERTOS_FETCH_DIR}/build
    SUBBUILD_DIR ${VAIVEL_FREERTOS_FETCH_DIR}/subbuild
  )
  return()
endif()

# ---- Include mode ----
set(VAIVEL_FREERTOS_COMPILE_OPTIONS -fno-delete-null-pointer-checks)
set(FREERTOS_KERNEL_PATH "$ENV{FREERTOS_KERNEL_PATH}" CACHE PATH
  "FreeRTOS V7.1.0 kernel: a folder containing Source/ (empty: fetch tag V7.1.0 when possible)")
option(VAIVEL_FETCH_FREERTOS "Fetch FreeRTOS V7.1.0 with FetchContent when FREERTOS_KERNEL_PATH is not set" ON)

set(FREERTOS_HEAP "2" CACHE STRING
  "FreeRTOS heap scheme: 1, 2 or 3 (portable/MemMang/heap_N.c of V7.1.0), or the path of a heap source file")
set_property(CACHE FREERTOS_HEAP PROPERTY STRINGS 1 2 3)

if(NOT TARGET freertos_config)
  add_library(freertos_config INTERFACE)
  target_include_directories(freertos_config INTERFACE ${PROJECT_SOURCE_DIR})
endif()

set(VAIVEL_FREERTOS_FOUND FALSE)
set(VAIVEL_FREERTOS_SOURCE_DIR "")
set(VAIVEL_FREERTOS_REASON "")

# The cache keeps the value of the first configure. An environment variable
# set later still counts while the cache entry is empty, and is then kept in
# the cache, so a re-configure started by the build (new source files) without
# that environment still finds the kernel.
if("${FREERTOS_KERNEL_PATH}" STREQUAL "" AND NOT "$ENV{FREERTOS_KERNEL_PATH}" STREQUAL "")
  set_property(CACHE FREERTOS_KERNEL_PATH PROPERTY VALUE "$ENV{FREERTOS_KERNEL_PATH}")
endif()
set(_vaivel_freertos_path "${FREERTOS_KERNEL_PATH}")

set(_vaivel_freertos_fetch_dir ${CMAKE_BINARY_DIR}/_deps/freertos_kernel)

if(NOT _vaivel_freertos_path STREQUAL "")
  get_filename_component(_vaivel_freertos_path "${_vaivel_freertos_path}" ABSOLUTE)
  if(EXISTS ${_vaivel_freertos_path}/Source/tasks.c)
    set(VAIVEL_FREERTOS_FOUND TRUE)
    set(VAIVEL_FREERTOS_SOURCE_DIR ${_vaivel_freertos_path}/Source)
    message(STATUS "FreeRTOS V7.1.0: using FREERTOS_KERNEL_PATH=${_vaivel_freertos_path}")
  else()
    set(VAIVEL_FREERTOS_REASON
      "FREERTOS_KERNEL_PATH=${_vaivel_freertos_path} has no Source/tasks.c")
  endif()
elseif(EXISTS ${_vaivel_freertos_fetch_dir}/src/Source/tasks.c)
  set(VAIVEL_FREERTOS_FOUND TRUE)
  set(VAIVEL_FREERTOS_SOURCE_DIR ${_vaivel_freertos_fetch_dir}/src/Source)
  message(STATUS "FreeRTOS V7.1.0: using the copy fetched earlier into ${_vaivel_freertos_fetch_dir}/src")
elseif(NOT VAIVEL_FETCH_FREERTOS OR FETCHCONTENT_FULLY_DISCONNECTED)
  set(VAIVEL_FREERTOS_REASON
    "FREERTOS_KERNEL_PATH is not set and fetching is off (VAIVEL_FETCH_FREERTOS / FETCHCONTENT_FULLY_DISCONNECTED)")
else()
  # A failed fetch is not remembered: the next configure tries again (the
  # network may be back), rather than the build folder keeping the kernel
  # away until it is deleted.
  message(STATUS "FreeRTOS V7.1.0: fetching tag ${VAIVEL_FREERTOS_GIT_TAG} of ${VAIVEL_FREERTOS_GIT_REPOSITORY}")
  # What an earlier, failed attempt left would stop the clone.
  file(REMOVE_RECURSE ${_vaivel_freertos_fetch_dir})
  execute_process(
    COMMAND ${CMAKE_COMMAND}
      -DVAIVEL_FREERTOS_FETCH_DIR=${_vaivel_freertos_fetch_dir}
      -DVAIVEL_FREERTOS_GIT_REPOSITORY=${VAIVEL_FREERTOS_GIT_REPOSITORY}
      -DCMAKE_GENERATOR=${CMAKE_GENERATOR}
      -DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}
      -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE _vaivel_freertos_rc
    OUTPUT_VARIABLE _vaivel_freertos_out
    ERROR_VARIABLE _vaivel_freertos_out
    # A network that swallows connections must not stall the build for long:
    # after this the kernel counts as unavailable and its builds are skipped.
    TIMEOUT 180
  )
  if(_vaivel_freertos_rc EQUAL 0 AND EXISTS ${_vaivel_freertos_fetch_dir}/src/Source/tasks.c)
    set(VAIVEL_FREERTOS_FOUND TRUE)
    set(VAIVEL_FREERTOS_SOURCE_DIR ${_vaivel_freertos_fetch_dir}/src/Source)
    message(STATUS "FreeRTOS V7.1.0: fetched into ${_vaivel_freertos_fetch_dir}/src")
  else()
    if(_vaivel_freertos_rc EQUAL 0)
      set(VAIVEL_FREERTOS_REASON
        "the fetched tag ${VAIVEL_FREERTOS_GIT_TAG} has no Source/tasks.c")
    else()
      set(VAIVEL_FREERTOS_REASON
        "FREERTOS_KERNEL_PATH is not set and fetching tag ${VAIVEL_FREERTOS_GIT_TAG} failed (offline?)")
      # The child's output tells why; keep it out of the normal configure log.
      file(WRITE ${_vaivel_freertos_fetch_dir}-fetch.log "${_vaivel_freertos_out}")
      string(APPEND VAIVEL_FREERTOS_REASON ", details in ${_vaivel_freertos_fetch_dir}-fetch.log")
    endif()
  endif()
endif()

if(NOT VAIVEL_FREERTOS_FOUND)
  message(STATUS "FreeRTOS V7.1.0: not available: ${VAIVEL_FREERTOS_REASON}")
else()
  # The heap scheme: a number names one of the kernel's, anything else is a
  # file (relative to the repository).
  if(FREERTOS_HEAP MATCHES "^[0-9]+$")
    set(VAIVEL_FREERTOS_HEAP_SOURCE ${VAIVEL_FREERTOS_SOURCE_DIR}/portable/MemMang/heap_${FREERTOS_HEAP}.c)
  else()
    get_filename_component(VAIVEL_FREERTOS_HEAP_SOURCE "${FREERTOS_HEAP}" ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
  endif()
  if(NOT EXISTS "${VAIVEL_FREERTOS_HEAP_SOURCE}")
    message(FATAL_ERROR "FREERTOS_HEAP=${FREERTOS_HEAP}: there is no ${VAIVEL_FREERTOS_HEAP_SOURCE} "
                        "(V7.1.0 has heap schemes 1, 2 and 3; or give the path of a heap source)")
  endif()
endif()
# Build folders of earlier versions remembered a failed fetch.
unset(VAIVEL_FREERTOS_FETCH_FAILED CACHE)

unset(_vaivel_freertos_path)
unset(_vaivel_freertos_fetch_dir)
unset(_vaivel_freertos_rc)
unset(_vaivel_freertos_out)
