# The fuzz tree (the `fuzz` preset): clang with AddressSanitizer and
# UndefinedBehaviorSanitizer (YOL_SANITIZE), every library instrumented for
# libFuzzer's coverage, and the harnesses of tests/fuzz as libFuzzer binaries.
option(YOL_FUZZ "Build the fuzz harnesses as libFuzzer binaries (clang only)" OFF)
if(YOL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "the fuzz tree needs clang (libFuzzer)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  # Clang still reports the concepts of C++20's draft, which hides
  # std::expected in libstdc++ 12, though it implements all that <expected>
  # needs (conditionally trivial special members, since clang 16).
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
  # Warnings are held to in the ordinary trees; another compiler's own are
  # no reason to stop fuzzing.
  list(APPEND YOL_WARNINGS -Wno-error)
endif()
