# SPDX-License-Identifier: MIT
# The firmware for the LPC1769 (preset lpc1769, toolchain cmake/arm-none-eabi.cmake).
#
# Always:  vaivel_firmware_objs, a static library of every firmware source
#          compiled for the Cortex-M3 with warnings as errors: the check that
#          the firmware compiles for the chip. Kernel headers come from the
#          FreeRTOS V7.1.0 source when it is available, else from the kernel
#          model's API headers (sim/kernel/include, with sim/port's
#          portmacro.h).
#          main, main.cpp compiled on its own (OBJECT library), once it exists.
# When the kernel source, FreeRTOSConfig.h and main.cpp are all there:
#          vaivel.elf linked with the kernel (GCC/ARM_CM3 port, heap_2) and
#          platform/lpc1769.ld, with vaivel.map, vaivel.bin carrying the
#          valid-code checksum in word 7, and vaivel.hex made from that .bin.
# Whatever is missing is reported with a status message; it never fails the
# configure step.

set(VAIVEL_ROOT ${PROJECT_SOURCE_DIR})
set(VAIVEL_LINKER_SCRIPT ${VAIVEL_ROOT}/platform/lpc1769.ld)

# Warnings for the project's own firmware sources; the kernel's sources are
# compiled without them.
set(VAIVEL_FIRMWARE_WARNINGS -Wall -Wextra -Werror)

# ---- What exists ----
# The globs are re-checked at every build (CONFIGURE_DEPENDS), so a new driver,
# main.cpp, FreeRTOSConfig.h or the kernel model's headers appearing later
# re-runs this configuration.
file(GLOB VAIVEL_PLATFORM_SOURCES CONFIGURE_DEPENDS ${VAIVEL_ROOT}/platform/*.cpp)
file(GLOB VAIVEL_DRIVER_SOURCES CONFIGURE_DEPENDS ${VAIVEL_ROOT}/drivers/src/*.cpp)
file(GLOB VAIVEL_MAIN_SOURCE CONFIGURE_DEPENDS ${VAIVEL_ROOT}/main.cpp)
file(GLOB VAIVEL_KERNEL_CONFIG CONFIGURE_DEPENDS ${VAIVEL_ROOT}/FreeRTOSConfig.h)
file(GLOB VAIVEL_KERNEL_MODEL_HEADERS CONFIGURE_DEPENDS ${VAIVEL_ROOT}/sim/kernel/include/*.h)
set(VAIVEL_STARTUP_SOURCE ${VAIVEL_ROOT}/startup.cpp)

include(${CMAKE_CURRENT_LIST_DIR}/freertos.cmake)

# ---- Kernel headers for the firmware sources ----
set(VAIVEL_KERNEL_INCLUDE_DIRS "")
set(VAIVEL_KERNEL_HEADERS_ARE_SYSTEM FALSE)
if(VAIVEL_FREERTOS_FOUND)
  set(VAIVEL_KERNEL_INCLUDE_DIRS
    ${VAIVEL_FREERTOS_SOURCE_DIR}/include
    ${VAIVEL_FREERTOS_SOURCE_DIR}/portable/GCC/ARM_CM3)
  # Third-party headers: not held to this project's warning flags.
  set(VAIVEL_KERNEL_HEADERS_ARE_SYSTEM TRUE)
  set(VAIVEL_KERNEL_HEADERS_FROM "FreeRTOS V7.1.0 (${VAIVEL_FREERTOS_SOURCE_DIR})")
elseif(EXISTS ${VAIVEL_ROOT}/sim/kernel/include/FreeRTOS.h)
  # The model's portable.h includes portmacro.h, which its sim port holds:
  # the same API types, declarations only, so it compiles for the chip too.
  set(VAIVEL_KERNEL_INCLUDE_DIRS ${VAIVEL_ROOT}/sim/kernel/include ${VAIVEL_ROOT}/sim/port)
  set(VAIVEL_KERNEL_HEADERS_FROM "the kernel model (sim/kernel/include)")
endif()

# Sources that need no kernel header: the chip interface and the reset code.
set(VAIVEL_KERNEL_FREE_SOURCES ${VAIVEL_PLATFORM_SOURCES} ${VAIVEL_STARTUP_SOURCE})

if(NOT VAIVEL_KERNEL_INCLUDE_DIRS)
  set(VAIVEL_CHECKED_SOURCES ${VAIVEL_KERNEL_FREE_SOURCES})
  set(VAIVEL_CHECK_MAIN FALSE)
  message(STATUS "vaivel firmware: no kernel headers (no FreeRTOS V7.1.0 source, no sim/kernel/include/FreeRTOS.h): "
                 "compile check limited to platform/ and startup.cpp")
elseif(NOT VAIVEL_KERNEL_CONFIG)
  # Both the kernel's and the model's FreeRTOS.h include FreeRTOSConfig.h.
  set(VAIVEL_CHECKED_SOURCES ${VAIVEL_KERNEL_FREE_SOURCES})
  set(VAIVEL_CHECK_MAIN FALSE)
  message(STATUS "vaivel firmware: FreeRTOSConfig.h not found at the repository root: "
                 "compile check limited to platform/ and startup.cpp")
else()
  set(VAIVEL_CHECKED_SOURCES ${VAIVEL_KERNEL_FREE_SOURCES} ${VAIVEL_DRIVER_SOURCES})
  set(VAIVEL_CHECK_MAIN ${VAIVEL_MAIN_SOURCE})
  set(_vaivel_checked "platform/, drivers/src/, startup.cpp")
  if(VAIVEL_MAIN_SOURCE)
    string(APPEND _vaivel_checked ", main.cpp")
  endif()
  message(STATUS "vaivel firmware: compile check of ${_vaivel_checked} against the kernel headers of ${VAIVEL_KERNEL_HEADERS_FROM}")
  unset(_vaivel_checked)
endif()

# ---- Flags shared by every firmware source ----
# CPU, float ABI, sections and the C++ subset come from the toolchain file.
add_library(vaivel_firmware_flags INTERFACE)
target_include_directories(vaivel_firmware_flags INTERFACE
  ${VAIVEL_ROOT}/platform
  ${VAIVEL_ROOT}/drivers/inc
  ${VAIVEL_ROOT})
if(VAIVEL_KERNEL_INCLUDE_DIRS)
  if(VAIVEL_KERNEL_HEADERS_ARE_SYSTEM)
    target_include_directories(vaivel_firmware_flags SYSTEM INTERFACE ${VAIVEL_KERNEL_INCLUDE_DIRS})
  else()
    target_include_directories(vaivel_firmware_flags INTERFACE ${VAIVEL_KERNEL_INCLUDE_DIRS})
  endif()
endif()
# Every object also leaves its functions' frame sizes and call edges
# (.su, .ci next to the object) for the stack budget.
set(VAIVEL_STACK_INFO_FLAGS -fstack-usage -fcallgraph-info=su)
# -g: vaivel.elf carries the debug information a debugger needs (source
# lines, types, the kernel's static lists for the task lister); the code is
# the same as without it, and the .bin and .hex hold no debug information.
target_compile_options(vaivel_firmware_flags INTERFACE -Os -g ${VAIVEL_FIRMWARE_WARNINGS} ${VAIVEL_STACK_INFO_FLAGS})
target_link_libraries(vaivel_firmware_flags INTERFACE vaivel_group_tag)

# ---- The compile check ----
add_library(vaivel_firmware_code OBJECT ${VAIVEL_CHECKED_SOURCES})
target_link_libraries(vaivel_firmware_code PRIVATE vaivel_firmware_flags)

set(VAIVEL_FIRMWARE_OBJECTS $<TARGET_OBJECTS:vaivel_firmware_code>)
if(VAIVEL_CHECK_MAIN)
  # The application on its own, so its object can be inspected and sized apart.
  add_library(main OBJECT ${VAIVEL_MAIN_SOURCE})
  target_link_libraries(main PRIVATE vaivel_firmware_flags)
  list(APPEND VAIVEL_FIRMWARE_OBJECTS $<TARGET_OBJECTS:main>)
  # The deliverable "main": the application's relocatable object, hooks
  # included (the image's section collection drops those), as main.o.
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/main.o
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:main> ${CMAKE_CURRENT_BINARY_DIR}/main.o
    DEPENDS $<TARGET_OBJECTS:main>
    COMMENT "main.o: the application object"
    VERBATIM)
  add_custom_target(vaivel_main_object ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/main.o)
elseif(NOT VAIVEL_MAIN_SOURCE)
  message(STATUS "vaivel firmware: main.cpp does not exist yet: no application object")
endif()

add_library(vaivel_firmware_objs STATIC ${VAIVEL_FIRMWARE_OBJECTS})
set_target_properties(vaivel_firmware_objs PROPERTIES LINKER_LANGUAGE CXX)

# ---- The image ----
find_program(VAIVEL_HOST_CXX NAMES c++ g++ clang++ DOC "host C++ compiler for the image's checksum tool")

set(VAIVEL_IMAGE_MISSING "")
if(NOT VAIVEL_FREERTOS_FOUND)
  list(APPEND VAIVEL_IMAGE_MISSING "the FreeRTOS V7.1.0 source")
endif()
if(NOT VAIVEL_KERNEL_CONFIG)
  list(APPEND VAIVEL_IMAGE_MISSING "FreeRTOSConfig.h at the repository root")
endif()
if(NOT VAIVEL_MAIN_SOURCE)
  list(APPEND VAIVEL_IMAGE_MISSING "main.cpp (nothing defines main yet)")
endif()
if(NOT VAIVEL_HOST_CXX)
  list(APPEND VAIVEL_IMAGE_MISSING "a host C++ compiler to build lpc-checksum")
endif()

if(VAIVEL_IMAGE_MISSING)
  list(JOIN VAIVEL_IMAGE_MISSING "; " _vaivel_missing)
  message(STATUS "vaivel firmware: image vaivel.elf skipped, missing: ${_vaivel_missing}")
  unset(_vaivel_missing)
  return()
endif()

# The kernel: the port FREERTOS_PORT (GCC_ARM_CM3) and the heap scheme
# FREERTOS_HEAP (2), configured by freertos_config (the project's
# FreeRTOSConfig.h); cmake/freertos.cmake names the knobs. Its own sources
# are not held to -Werror.
set(FREERTOS_PORT "GCC_ARM_CM3" CACHE STRING "FreeRTOS port of the board image (GCC_ARM_CM3)")
set_property(CACHE FREERTOS_PORT PROPERTY STRINGS GCC_ARM_CM3)
if(NOT FREERTOS_PORT STREQUAL "GCC_ARM_CM3")
  # startup.cpp's vector table names the handlers of that port.
  message(FATAL_ERROR "FREERTOS_PORT=${FREERTOS_PORT}: the LPC1769 image is built with the port GCC_ARM_CM3 "
                      "(portable/GCC/ARM_CM3), whose handlers the start-up code's vector table names")
endif()
set(VAIVEL_FREERTOS_PORT_DIR ${VAIVEL_FREERTOS_SOURCE_DIR}/portable/GCC/ARM_CM3)
set(VAIVEL_FREERTOS_SOURCES
  ${VAIVEL_FREERTOS_SOURCE_DIR}/tasks.c
  ${VAIVEL_FREERTOS_SOURCE_DIR}/queue.c
  ${VAIVEL_FREERTOS_SOURCE_DIR}/list.c
  ${VAIVEL_FREERTOS_PORT_DIR}/port.c
  ${VAIVEL_FREERTOS_HEAP_SOURCE})
if(VAIVEL_SHOW_KERNEL_SOURCES)
  message(STATUS "vaivel firmware: kernel sources ${VAIVEL_FREERTOS_SOURCES}")
endif()
add_library(vaivel_freertos STATIC ${VAIVEL_FREERTOS_SOURCES})
target_include_directories(vaivel_freertos PRIVATE
  ${VAIVEL_FREERTOS_SOURCE_DIR}/include
  ${VAIVEL_FREERTOS_PORT_DIR}
  ${VAIVEL_ROOT}/platform)
target_link_libraries(vaivel_freertos PRIVATE freertos_config)
target_compile_options(vaivel_freertos PRIVATE -Os -g ${VAIVEL_FREERTOS_COMPILE_OPTIONS} ${VAIVEL_STACK_INFO_FLAGS})

# The sizes the kernel allocates on this chip, read from probe objects that
# include the kernel's sources (never linked), into kernel-sizes.txt:
# "symbol size" lines, for the host tests of the kernel model's accounting.
add_library(vaivel_kernel_sizes OBJECT
  ${VAIVEL_ROOT}/tests/target/probes/tasks_sizes.c
  ${VAIVEL_ROOT}/tests/target/probes/queue_sizes.c
  ${VAIVEL_ROOT}/tests/target/probes/heap_sizes.c)
target_include_directories(vaivel_kernel_sizes PRIVATE
  ${VAIVEL_FREERTOS_SOURCE_DIR}
  ${VAIVEL_FREERTOS_SOURCE_DIR}/include
  ${VAIVEL_FREERTOS_SOURCE_DIR}/portable/GCC/ARM_CM3
  ${VAIVEL_ROOT}
  ${VAIVEL_ROOT}/platform)
target_compile_options(vaivel_kernel_sizes PRIVATE -Os -w)
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/kernel-sizes.txt
  COMMAND sh -c "${CMAKE_NM} -S --radix=d \"$@\" | awk '/vaivel_probe_/ { print $4, $2 + 0 }' > kernel-sizes.txt"
          sh $<TARGET_OBJECTS:vaivel_kernel_sizes>
  DEPENDS $<TARGET_OBJECTS:vaivel_kernel_sizes>
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  COMMENT "kernel-sizes.txt: the kernel's allocation sizes on the Cortex-M3"
  COMMAND_EXPAND_LISTS
  VERBATIM)
add_custom_target(vaivel_kernel_sizes_report ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/kernel-sizes.txt)

# The host tools share the project's command-line parser.
set(VAIVEL_HOST_CLI_SOURCES ${VAIVEL_ROOT}/tools/cli/cli.cpp)
set(VAIVEL_HOST_CLI_FLAGS -I${VAIVEL_ROOT}/tools -I${VAIVEL_ROOT}/tools/cli
  "-DVAIVEL_VERSION=\"${PROJECT_VERSION}\"" "-DVAIVEL_COMMIT=\"${VAIVEL_COMMIT}\"")

# The checksum tool runs on the build machine, so it is compiled with the host
# compiler, not the cross compiler this build is configured with.
set(VAIVEL_CHECKSUM_TOOL ${CMAKE_BINARY_DIR}/host/lpc-checksum)
add_custom_command(
  OUTPUT ${VAIVEL_CHECKSUM_TOOL}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
  COMMAND ${VAIVEL_HOST_CXX} -std=c++20 -O2 -Wall -Wextra ${VAIVEL_HOST_CLI_FLAGS}
          -o ${VAIVEL_CHECKSUM_TOOL} ${VAIVEL_ROOT}/tools/lpc-checksum.cpp ${VAIVEL_HOST_CLI_SOURCES}
  DEPENDS ${VAIVEL_ROOT}/tools/lpc-checksum.cpp ${VAIVEL_ROOT}/tools/lpc-checksum.h ${VAIVEL_HOST_CLI_SOURCES}
          ${VAIVEL_ROOT}/tools/cli/cli.h
  COMMENT "Building lpc-checksum for the host"
  VERBATIM)
add_custom_target(vaivel_host_checksum_tool DEPENDS ${VAIVEL_CHECKSUM_TOOL})

# The budget report, also a host program.
set(VAIVEL_BUDGET_TOOL ${CMAKE_BINARY_DIR}/host/vaivel-budget)
add_custom_command(
  OUTPUT ${VAIVEL_BUDGET_TOOL}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
  COMMAND ${VAIVEL_HOST_CXX} -std=c++20 -O2 -Wall -Wextra ${VAIVEL_HOST_CLI_FLAGS}
          -o ${VAIVEL_BUDGET_TOOL} ${VAIVEL_ROOT}/tools/budget.cpp ${VAIVEL_ROOT}/tools/vaivel-budget.cpp
          ${VAIVEL_HOST_CLI_SOURCES}
  DEPENDS ${VAIVEL_ROOT}/tools/budget.cpp ${VAIVEL_ROOT}/tools/budget.h ${VAIVEL_ROOT}/tools/vaivel-budget.cpp
          ${VAIVEL_HOST_CLI_SOURCES} ${VAIVEL_ROOT}/tools/cli/cli.h
  COMMENT "Building vaivel-budget for the host"
  VERBATIM)
add_custom_target(vaivel_host_budget_tool DEPENDS ${VAIVEL_BUDGET_TOOL})

# What the stack budget checks: each task's entry function with the stack
# depth (words) main.cpp gives it, and the kernel's idle task with
# configMINIMAL_STACK_SIZE; the kernel's handlers, which run on the main
# stack at the lowest priority; the UART handlers, at priority 0 above them.
set(VAIVEL_BUDGET_TASKS vGestionWifly=512 vGestionAcelerometro=512 vGestionLeds=512 prvIdleTask=80)
set(VAIVEL_BUDGET_HANDLERS vPortSVCHandler xPortPendSVHandler xPortSysTickHandler)
set(VAIVEL_BUDGET_IRQS UART0_IRQHandler UART1_IRQHandler UART2_IRQHandler UART3_IRQHandler)
# Each task's deepest chain may take at most this share of its stack: the
# rest is the margin for what the static figures cannot see.
set(VAIVEL_BUDGET_TASK_GOAL 60)
set(_vaivel_budget_args --task-goal ${VAIVEL_BUDGET_TASK_GOAL})
foreach(t IN LISTS VAIVEL_BUDGET_TASKS)
  list(APPEND _vaivel_budget_args --task ${t})
endforeach()
foreach(h IN LISTS VAIVEL_BUDGET_HANDLERS)
  list(APPEND _vaivel_budget_args --handler ${h})
endforeach()
foreach(h IN LISTS VAIVEL_BUDGET_IRQS)
  list(APPEND _vaivel_budget_args --irq ${h})
endforeach()
# The image's objects; the compiler left each one's call-graph file beside it.
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/vaivel-objects.txt
  CONTENT "$<JOIN:${VAIVEL_FIRMWARE_OBJECTS};$<TARGET_OBJECTS:vaivel_freertos>,\n>\n")

add_executable(vaivel ${VAIVEL_FIRMWARE_OBJECTS})
set_target_properties(vaivel PROPERTIES
  SUFFIX ".elf"
  LINKER_LANGUAGE CXX
  LINK_DEPENDS ${VAIVEL_LINKER_SCRIPT})
target_link_libraries(vaivel PRIVATE vaivel_freertos)
target_link_options(vaivel PRIVATE
  -T${VAIVEL_LINKER_SCRIPT}
  -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/vaivel.map
  -Wl,--cref)
add_dependencies(vaivel vaivel_host_checksum_tool vaivel_host_budget_tool)

# vaivel.bin is flash from address 0; the checksum goes into its word 7. The
# .hex is made from the checksummed .bin so both programmable files agree.
add_custom_command(TARGET vaivel POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:vaivel> vaivel.bin
  COMMAND ${VAIVEL_CHECKSUM_TOOL} vaivel.bin
  COMMAND ${CMAKE_OBJCOPY} -I binary -O ihex vaivel.bin vaivel.hex
  COMMAND sh -c "${CMAKE_OBJDUMP} -d \"$1\" > vaivel.dis" sh $<TARGET_FILE:vaivel>
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/vaivel.bin ${CMAKE_CURRENT_BINARY_DIR}/vaivel.hex
             ${CMAKE_CURRENT_BINARY_DIR}/vaivel.map ${CMAKE_CURRENT_BINARY_DIR}/vaivel.dis
  COMMENT "vaivel.bin (with the valid-code checksum), vaivel.hex, vaivel.dis"
  VERBATIM)

# The budget report, printed by every build that changes the image or the
# tool, kept in vaivel-budget.txt. A budget exceeded fails the build (and
# leaves no report file, so the next build checks again).
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/vaivel-budget.txt
  COMMAND ${CMAKE_COMMAND} -E remove -f vaivel-budget.txt
  COMMAND sh -c "\"$@\" > vaivel-budget.new; status=$?; cat vaivel-budget.new; [ $status -eq 0 ] && mv vaivel-budget.new vaivel-budget.txt"
          sh ${VAIVEL_BUDGET_TOOL}
          --elf $<TARGET_FILE:vaivel> --disassembly vaivel.dis --frames vaivel-objects.txt
          --flash 0x00000000:0x80000 --ram 0x10000000:0x8000 --reset ResetISR ${_vaivel_budget_args}
  DEPENDS vaivel ${VAIVEL_BUDGET_TOOL} ${CMAKE_CURRENT_BINARY_DIR}/vaivel-objects.txt
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  COMMENT "Budget report of vaivel.elf"
  VERBATIM)
add_custom_target(vaivel_budget ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/vaivel-budget.txt)
unset(_vaivel_budget_args)

message(STATUS "vaivel firmware: image vaivel.elf with FreeRTOS V7.1.0 from ${VAIVEL_FREERTOS_SOURCE_DIR}")
