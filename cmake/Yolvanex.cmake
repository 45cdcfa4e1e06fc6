# Helpers that give every library and test of ours the same shape.

set(YOL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# yol_library(<name> SOURCES <files...> [DEPS <targets...>])
# One folder of src/ is one library; DEPS are linked publicly so that a layer
# sees exactly what it declares.
function(yol_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${YOL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# yol_test(<name> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>]
#          [TIMEOUT <s>] [ENV <VAR=value...>] [RUNNER <command...>])
# A GoogleTest binary whose cases CTest runs one by one. The default label is
# "unit"; tests are run with TZ=UTC unless they set a zone of their own.
# RUNNER is a command line each case (and the listing of cases) is run under;
# its exit status 77 reports the case as skipped.
function(yol_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV;RUNNER" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${YOL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # The environment goes through a launcher: gtest_discover_tests would split
  # an ENVIRONMENT property's list at its first separator.
  set(launcher ${CMAKE_COMMAND} -E env TZ=UTC YOL_SOURCE_DIR=${PROJECT_SOURCE_DIR}
               YOL_BINARY_DIR=${PROJECT_BINARY_DIR} ${ARG_ENV} ${ARG_RUNNER})
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${launcher}")
  set(extra_properties)
  if(ARG_RUNNER)
    set(extra_properties SKIP_RETURN_CODE 77)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ${extra_properties})
endfunction()

# yol_sandbox_test(<name> SOURCES <files...> [DEPS <targets...>]
#                  [FAKES <programs...>] [TREES <dirs...>] [TIMEOUT <s>] [ENV <VAR=value...>])
# A GoogleTest binary for code that writes fixed host paths or runs host
# programs: every case runs inside tests/sandbox/run with a fresh tmpfs over the
# managed trees (the default ones and TREES) and a recording fake at each of
# FAKES. Cases are labelled "sandbox" and are skipped where mount namespaces
# are refused. Fixtures derive from yolvanex::sandbox::SandboxTest.
function(yol_sandbox_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;FAKES;TREES;ENV" ${ARGN})
  set(runner ${PROJECT_SOURCE_DIR}/tests/sandbox/run --fake-bin $<TARGET_FILE:yol_sandbox_fake>)
  foreach(tree IN LISTS ARG_TREES)
    list(APPEND runner --tree ${tree})
  endforeach()
  foreach(program IN LISTS ARG_FAKES)
    list(APPEND runner --fake ${program})
  endforeach()
  list(APPEND runner --)
  set(timeout)
  if(ARG_TIMEOUT)
    set(timeout TIMEOUT ${ARG_TIMEOUT})
  endif()
  yol_test(${name}
    SOURCES ${ARG_SOURCES}
    DEPS ${ARG_DEPS} yol_sandbox
    LABELS sandbox
    ${timeout}
    ENV ${ARG_ENV}
    RUNNER ${runner})
  add_dependencies(${name} yol_sandbox_fake)
endfunction()
