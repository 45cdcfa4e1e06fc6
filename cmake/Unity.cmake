# Unity (jumbo) builds. Most of a translation unit's compile time here goes to
# the same heavy headers (Boost.Asio and Beast, nlohmann/json, GoogleTest), so
# a target's sources are compiled in batches: one generated file per batch
# includes YOL_UNITY_BATCH of them, and the headers are parsed once per batch.
#
# CMake's own UNITY_BUILD is not used: it includes every source by its
# absolute path, which lands in the file's text, where ccache's base directory
# cannot rewrite it, so a clone in another folder would miss every entry. Our
# batches name their sources relative to the project's root, which is on the
# include path of the batches alone.
#
# A source that cannot share a translation unit stays a file of its own with
# set_source_files_properties(<file> PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# and a comment saying why.
option(YOL_UNITY "Compile each target's sources in batches, one translation unit a batch" ON)
set(YOL_UNITY_BATCH 16 CACHE STRING "Sources in one batch of a unity build")

# _yol_unity_members(<target> <out>)
# The sources of <target> that its batches take, sorted: its own C++ files
# below the project's root, neither generated nor left alone, and without
# flags of their own, which a batch could not keep for them alone.
function(_yol_unity_members target out)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(members)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<" OR NOT source MATCHES "\\.cc$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${path} NORMALIZE below_root)
    get_source_file_property(generated ${path} GENERATED)
    get_source_file_property(alone ${path} SKIP_UNITY_BUILD_INCLUSION)
    foreach(flags COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES)
      get_source_file_property(own ${path} ${flags})
      if(own)
        set(alone ON)
      endif()
    endforeach()
    if(below_root AND NOT generated AND NOT alone)
      list(APPEND members ${path})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES members)
  list(SORT members)
  set(${out} ${members} PARENT_SCOPE)
endfunction()

# yol_unity_sources(<target>)
# Compiles <target>'s sources in batches, once the folder's CMakeLists.txt has
# been read to its end, so that sources added after the target's creation are
# batched too. Without YOL_UNITY every source is compiled on its own.
function(yol_unity_sources target)
  if(NOT YOL_UNITY)
    return()
  endif()
  set_property(TARGET ${target} PROPERTY YOL_UNITY_PENDING ON)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _yol_unity_batch [[${target}]])")
endfunction()

function(_yol_unity_batch target)
  _yol_unity_members(${target} members)
  list(LENGTH members count)
  if(count LESS 2)
    set_property(TARGET ${target} PROPERTY YOL_UNITY_PENDING OFF)
    return()
  endif()

  # Source properties belong to the folder, not the target: HEADER_FILE_ONLY
  # keeps a batched source in the target's list for tools while it is not
  # compiled, but only where no other target of this folder compiles that
  # source on its own; there the source leaves this target's list instead.
  get_target_property(dir ${target} SOURCE_DIR)
  get_property(neighbours DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(compiled_alone)
  foreach(other IN LISTS neighbours)
    if(other STREQUAL target)
      continue()
    endif()
    get_target_property(type ${other} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(pending ${other} YOL_UNITY_PENDING)
    set(other_members)
    if(pending)
      _yol_unity_members(${other} other_members)
      list(LENGTH other_members other_count)
      if(other_count LESS 2)
        set(other_members)
      endif()
    endif()
    get_target_property(other_sources ${other} SOURCES)
    foreach(source IN LISTS other_sources)
      if(source MATCHES "\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
      if(NOT path IN_LIST other_members)
        list(APPEND compiled_alone ${path})
      endif()
    endforeach()
  endforeach()

  # Batches follow the sorted names, so a new source moves the batches after
  # it by one file and leaves those before it as they were.
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(batch_dir ${binary_dir}/${target}.unity)
  get_target_property(listed ${target} SOURCES)
  set(sources)
  foreach(source IN LISTS listed)
    if(NOT source MATCHES "\\$<")
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE)
    endif()
    list(APPEND sources ${source})
  endforeach()
  set(batches)
  set(index 0)
  foreach(first RANGE 0 ${count} ${YOL_UNITY_BATCH})
    if(first EQUAL count)
      break()
    endif()
    list(SUBLIST members ${first} ${YOL_UNITY_BATCH} chunk)
    math(EXPR index "${index} + 1")
    string(LENGTH "${index}" digits)
    set(name ${index})
    if(digits LESS 2)
      set(name 0${index})
    endif()
    set(content "// Generated by cmake/Unity.cmake: one translation unit for these sources.\n")
    foreach(path IN LISTS chunk)
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
      string(APPEND content "#include \"${relative}\"\n")
      if(path IN_LIST compiled_alone)
        list(REMOVE_ITEM sources ${path})
      else()
        set_source_files_properties(${path} PROPERTIES HEADER_FILE_ONLY ON)
      endif()
    endforeach()
    set(batch ${batch_dir}/batch_${name}.cc)
    _yol_unity_write(${batch} "${content}")
    list(APPEND batches ${batch})
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${sources} ${batches})
  # The root is searched for quoted names only, so it hides no header of the
  # target's own include path. GCC takes an included source for a header and
  # warns of a type that holds one of the anonymous namespace, as a header's
  # would differ between the translation units that include it; a batched
  # source is included once.
  set_source_files_properties(${batches} PROPERTIES
    COMPILE_OPTIONS "-iquote${PROJECT_SOURCE_DIR};$<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>")
endfunction()

# A batch is rewritten only when its text changes: a new time on an unchanged
# batch would compile it again on every configure.
function(_yol_unity_write path content)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${path} "${content}")
endfunction()
