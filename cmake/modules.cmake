# One folder, one target. Every folder under src/ declares its library with
# tq_library and names what it uses; the graph of these targets is the
# architecture (platform/* never depends on app/*; tests/layering checks the
# includes). Every folder under tests/ turns its *_test.cpp files into test
# programs with tq_tests.

set(TQ_SRC_DIR ${PROJECT_SOURCE_DIR}/src)

# tq_library(<target> [SOURCES file...] [DEPS target...])
# A folder without sources is a header-only (INTERFACE) target.
function(tq_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${TQ_SRC_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${TQ_SRC_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# tq_tests(DEPS target... [SERVER])
# Each <name>_test.cpp of the calling folder becomes the test program
# <folder>_<name>_test (folder path relative to tests/, "/" as "_"), linked
# with the listed targets and the shared test support (without the service
# for folders under tests/platform). SERVER: the programs
# run the real server binary (the support library knows its path), so it is
# built first.
function(tq_tests)
  cmake_parse_arguments(A "SERVER" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${dir}")
  # Platform tests get the support library without the service.
  if(dir MATCHES "^platform(/|$)")
    set(support tq_testsupport_platform)
  else()
    set(support tq_testsupport)
  endif()
  foreach(t IN LISTS tests)
    get_filename_component(stem ${t} NAME_WE)
    set(tname ${prefix}_${stem})
    add_executable(${tname} ${t})
    target_link_libraries(${tname} PRIVATE ${A_DEPS} ${support} GTest::gtest GTest::gtest_main)
    if(A_SERVER)
      add_dependencies(${tname} server)
    endif()
    add_test(NAME ${tname} COMMAND ${tname})
    set_tests_properties(${tname} PROPERTIES TIMEOUT 600)
  endforeach()
endfunction()

# tq_node_check(<test name> <script> REQUIRES <node_modules package>...)
# A check written for Node.js (a browser or client-tool check) run against
# the real server binary and the signing tool, when node and the listed
# packages are there: node <script> <server> <sign-init-data> <source> <build>.
function(tq_node_check name script)
  cmake_parse_arguments(A "" "" "REQUIRES" ${ARGN})
  foreach(pkg IN LISTS A_REQUIRES)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/node_modules/${pkg})
      return()
    endif()
  endforeach()
  find_program(NODE_PROGRAM node)
  if(NOT NODE_PROGRAM)
    return()
  endif()
  add_test(NAME ${name}
           COMMAND ${NODE_PROGRAM} ${CMAKE_CURRENT_SOURCE_DIR}/${script} $<TARGET_FILE:server>
                   $<TARGET_FILE:sign-init-data> ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()
