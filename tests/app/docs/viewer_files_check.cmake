# Configures the project twice with an empty Swagger UI folder: once with no
# npm to run (the configuration must stop and say "npm ci --ignore-scripts"),
# once with a stand-in npm that only records how it was called (it must be
# called as "ci --ignore-scripts" in the source folder, and the configuration
# must still stop, the files being still missing).
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/empty-ui)

function(configure name out rc)
  execute_process(COMMAND ${CMAKE_COMMAND} -G ${GENERATOR} -S ${SRC} -B ${WORK}/${name} -DBUILD_TESTS=OFF
                          -DTQ_SWAGGER_UI_DIR=${WORK}/empty-ui ${ARGN}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out} "${output}" PARENT_SCOPE)
  set(${rc} "${result}" PARENT_SCOPE)
endfunction()

configure(no-npm out rc -DTQ_FETCH_SWAGGER_UI=OFF)
if(rc EQUAL 0)
  message(FATAL_ERROR "configured without the viewer's files:\n${out}")
endif()
string(FIND "${out}" "npm ci --ignore-scripts" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the failure does not say how to get the files:\n${out}")
endif()

file(WRITE ${WORK}/npm-standin "#!/bin/sh\necho \"$PWD $*\" >> ${WORK}/npm-calls\nexit 0\n")
file(CHMOD ${WORK}/npm-standin PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
configure(fake-npm out rc -DTQ_NPM=${WORK}/npm-standin)
if(rc EQUAL 0)
  message(FATAL_ERROR "configured although npm brought no files:\n${out}")
endif()
set(calls "")
if(EXISTS ${WORK}/npm-calls)
  file(READ ${WORK}/npm-calls calls)
endif()
string(FIND "${calls}" "${SRC} ci --ignore-scripts" at)
if(at EQUAL -1)
  message(FATAL_ERROR "npm was not run as npm ci --ignore-scripts in ${SRC}: ${calls}\n${out}")
endif()
message(STATUS "a build without the viewer's files stops and says how to get them")
