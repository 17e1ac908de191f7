# A build, or a part of one, that cannot be made here for want of the kernel
# source or a tool: a stand-in test says so when ctest runs (it exits 77, so
# ctest reports it skipped), and the line goes to unavailable-builds.txt in
# the build folder, from which `make test` lists it (the stand-ins carry the
# label "unavailable": they ran no test, so `make test` leaves them out of
# its count).
#
#   vaivel_build_unavailable(<test name> <kind> <text>)   "skipped: <text>"
#
# <kind> is the label of the tests it stands for (cmake/testing.cmake).

set(VAIVEL_UNAVAILABLE_FILE ${CMAKE_BINARY_DIR}/unavailable-builds.txt)
# Written afresh at every configure: what was missing last time may be here now.
file(REMOVE ${VAIVEL_UNAVAILABLE_FILE})

function(vaivel_build_unavailable name kind text)
  add_test(NAME ${name} COMMAND sh -c "echo \"skipped: $1\"; exit 77" sh "${text}")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 LABELS "${kind};unavailable")
  file(APPEND ${VAIVEL_UNAVAILABLE_FILE} "skipped: ${text}\n")
endfunction()
