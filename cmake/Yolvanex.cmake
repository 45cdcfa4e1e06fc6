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

# yol_test(<name> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>])
# A GoogleTest binary whose cases CTest runs one by one. The default label is
# "unit"; tests are run with TZ=UTC unless they set a zone of their own.
function(yol_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${YOL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
               ENVIRONMENT "TZ=UTC;YOL_SOURCE_DIR=${PROJECT_SOURCE_DIR};YOL_BINARY_DIR=${PROJECT_BINARY_DIR};${ARG_ENV}")
endfunction()
