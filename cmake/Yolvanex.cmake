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
  yol_unity_sources(${name})
endfunction()

# The labels of the tests this tree runs (empty: all of them). A tree that
# runs only some, like the sanitizer tree that runs only the unit label,
# builds only those tests and what they link: the others stay targets built on
# request (cmake --build ... --target <name>) and are not registered with
# CTest.
set(YOL_TEST_LABELS "" CACHE STRING "Labels of the tests this tree builds and runs (empty: all)")

# A test's TIMEOUT is a backstop for a hang, never a measurement: it holds
# what the test takes on a machine busy with this run alone. CTest's limit is
# this many times it, since two runs on the same cores, or one on two cores,
# stretch every case alike (one that takes 4 s alone took 100 s so).
set(YOL_TEST_TIMEOUT_SCALE 2 CACHE STRING "Factor from a test's TIMEOUT to CTest's limit")

# yol_test(<name> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>]
#          [TIMEOUT <s>] [ENV <VAR=value...>] [RUNNER <command...>]
#          [RESOURCE_LOCK <resources...>] [PEERS <peers...>])
# A GoogleTest binary whose cases CTest runs one by one (in the sanitizer
# tree, all in one process, as one test named <name>). The default label is
# "unit"; tests are run with TZ=UTC unless they set a zone of their own.
# RUNNER is a command line each case (and the listing of cases) is run under;
# its exit status 77 reports the case as skipped.
# RESOURCE_LOCK names what the cases share (a fixed port, a host file): CTest
# never runs two tests holding the same resource at once, so they need no
# sleeps or retries to stay apart.
# PEERS names the real servers (mariadb, postgresql, ...) the binary starts:
# it starts each once, in a GoogleTest environment, and runs all its cases in
# that one process, so CTest registers the binary as one test (named <name>)
# instead of one per case; it holds the resource "peer:<peer>" of each, so two
# binaries never run the same kind of server at once.
function(yol_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV;RUNNER;RESOURCE_LOCK;PEERS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${YOL_TEST_TIMEOUT_SCALE}")
  set(registered TRUE)
  if(YOL_TEST_LABELS)
    set(registered FALSE)
    foreach(label IN LISTS ARG_LABELS)
      if(label IN_LIST YOL_TEST_LABELS)
        set(registered TRUE)
      endif()
    endforeach()
  endif()
  set(exclude)
  if(NOT registered)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  add_executable(${name} ${exclude} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${YOL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # Header-only test helpers of tests/ (peers/free_port.h) need no library.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  yol_unity_sources(${name})
  # The environment goes through a launcher: gtest_discover_tests would split
  # an ENVIRONMENT property's list at its first separator. It is env(1) rather
  # than `cmake -E env`, which costs some forty milliseconds of CPU a case.
  set(launcher ${YOL_ENV} TZ=UTC YOL_SOURCE_DIR=${PROJECT_SOURCE_DIR}
               YOL_BINARY_DIR=${PROJECT_BINARY_DIR} ${ARG_ENV} ${ARG_RUNNER})
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${launcher}")
  if(NOT registered)
    return()
  endif()
  set(locks ${ARG_RESOURCE_LOCK})
  foreach(peer IN LISTS ARG_PEERS)
    list(APPEND locks peer:${peer})
  endforeach()
  set(extra_properties)
  if(ARG_RUNNER)
    list(APPEND extra_properties SKIP_RETURN_CODE 77)
  endif()
  set_property(GLOBAL APPEND PROPERTY YOL_REGISTERED_TESTS ${name})
  # A sanitizer build spends more on starting a process than most cases take
  # to run, so there each binary runs all its cases in one process as well.
  if(ARG_PEERS OR YOL_SANITIZE)
    set(timeout ${ARG_TIMEOUT})
    if(NOT ARG_PEERS AND timeout LESS 900)
      set(timeout 900)
    endif()
    add_test(NAME ${name} COMMAND ${launcher} $<TARGET_FILE:${name}>)
    # A binary with peers runs for a minute or more: CTest starts the tests of
    # highest cost first, so that a fresh tree, which has no timings of an
    # earlier run yet, does not end on one of them alone.
    set(cost)
    if(ARG_PEERS)
      set(cost COST 100)
    endif()
    set_tests_properties(${name} PROPERTIES
      LABELS "${ARG_LABELS}" TIMEOUT ${timeout} RESOURCE_LOCK "${locks}" ${cost} ${extra_properties})
    return()
  endif()
  # Listing a sanitizer build's cases can take several seconds on a loaded
  # machine; past the discovery limit CTest gives up on the whole run.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${extra_properties})
  # gtest_discover_tests flattens its properties into one list, where a
  # property with several values (two labels, two locks) keeps only the
  # first; a script CTest reads after the discovered cases sets those.
  set(content "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS [==[${ARG_LABELS}]==]")
  if(locks)
    string(APPEND content " RESOURCE_LOCK [==[${locks}]==]")
  endif()
  string(APPEND content ")\nendif()\n")
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${script} "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# yol_sandbox_test(<name> SOURCES <files...> [DEPS <targets...>]
#                  [FAKES <programs...>] [TREES <dirs...>] [OVERLAYS <dirs...>]
#                  [NET] [TIMEOUT <s>] [ENV <VAR=value...>] [PEERS <peers...>])
# A GoogleTest binary for code that writes fixed host paths or runs host
# programs: every case runs inside the sandbox (yol_sandbox_run) with a fresh tmpfs over the
# managed trees (the default ones and TREES), a copy-on-write view of each of
# OVERLAYS and a recording fake at each of FAKES; with NET, in a private network
# namespace with loopback up. Cases are labelled "sandbox"
# and are skipped where mount namespaces are refused. Fixtures derive from yolvanex::sandbox::SandboxTest.
# With PEERS (as for yol_test) the whole binary runs in one sandbox, labelled
# "peer" as well.
function(yol_sandbox_test name)
  cmake_parse_arguments(ARG "NET" "TIMEOUT" "SOURCES;DEPS;FAKES;TREES;OVERLAYS;ENV;PEERS;RESOURCE_LOCK"
                        ${ARGN})
  set(runner $<TARGET_FILE:yol_sandbox_run> --fake-bin $<TARGET_FILE:yol_sandbox_fake>)
  if(ARG_NET)
    list(APPEND runner --net)
  endif()
  foreach(tree IN LISTS ARG_TREES)
    list(APPEND runner --tree ${tree})
  endforeach()
  foreach(dir IN LISTS ARG_OVERLAYS)
    list(APPEND runner --overlay ${dir})
  endforeach()
  foreach(program IN LISTS ARG_FAKES)
    list(APPEND runner --fake ${program})
  endforeach()
  list(APPEND runner --)
  set(timeout)
  if(ARG_TIMEOUT)
    set(timeout TIMEOUT ${ARG_TIMEOUT})
  endif()
  set(peers)
  set(labels sandbox)
  if(ARG_PEERS)
    set(peers PEERS ${ARG_PEERS})
    list(APPEND labels peer)
  endif()
  yol_test(${name}
    SOURCES ${ARG_SOURCES}
    DEPS ${ARG_DEPS} yol_sandbox
    LABELS ${labels}
    ${peers}
    ${timeout}
    ENV ${ARG_ENV}
    RESOURCE_LOCK ${ARG_RESOURCE_LOCK}
    RUNNER ${runner})
  add_dependencies(${name} yol_sandbox_fake yol_sandbox_run)
endfunction()

# yol_build_only_registered_tests()
# In a tree with YOL_TEST_LABELS, the default build is the registered tests
# and what they depend on: every other target of the tree (programs, tests of
# other labels, test servers) is left out of "all" and built on request.
function(yol_build_only_registered_tests)
  if(NOT YOL_TEST_LABELS)
    return()
  endif()
  get_property(kept GLOBAL PROPERTY YOL_REGISTERED_TESTS)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      if(NOT target IN_LIST kept)
        set_property(TARGET ${target} PROPERTY EXCLUDE_FROM_ALL ON)
      endif()
    endforeach()
  endwhile()
endfunction()
