# Unity builds grouped by folder: the .cpp files of one folder compile as one unit, so
# each shared header is parsed once per folder, and an edit rebuilds only its folder's
# batch. A large folder is cut into even batches of at most TRIMORA_UNITY_BATCH files (in
# name order) so that two cores still have two units to work on. The headers weigh: before
# its first test a test batch costs the compiler 9 s (GoogleTest, JSON, fmt), and batches of
# 16 files built in a fifth (program code) to a third (tests) less time than batches of 8.
# Inside a folder, file-scope names (anonymous namespace, static) must therefore be unique.
option(TRIMORA_UNITY "Compile each folder's sources as one unit" ON)
set(TRIMORA_UNITY_BATCH 16 CACHE STRING "Most source files in one unity batch")

# Sources under root are batched by folder; others (generated files) compile alone.
function(trimora_unity_by_folder target root)
  if(NOT TRIMORA_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  get_target_property(sources ${target} SOURCES)
  get_target_property(target_dir ${target} SOURCE_DIR)
  list(SORT sources)
  set(keys "")
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${target_dir} OUTPUT_VARIABLE abs)
    cmake_path(IS_PREFIX root "${abs}" NORMALIZE inside)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${abs}" NORMALIZE built)
    if(NOT inside OR built)
      continue()
    endif()
    cmake_path(GET abs PARENT_PATH dir)
    cmake_path(RELATIVE_PATH dir BASE_DIRECTORY ${root} OUTPUT_VARIABLE rel)
    string(MAKE_C_IDENTIFIER "${rel}" key)
    list(APPEND keys ${key})
    list(APPEND files_${key} ${src})
  endforeach()
  list(REMOVE_DUPLICATES keys)
  foreach(key IN LISTS keys)
    list(LENGTH files_${key} n)
    math(EXPR batches "(${n} + ${TRIMORA_UNITY_BATCH} - 1) / ${TRIMORA_UNITY_BATCH}")
    set(i 0)
    foreach(src IN LISTS files_${key})
      math(EXPR batch "${i} * ${batches} / ${n}")
      math(EXPR i "${i} + 1")
      set_source_files_properties(${src} TARGET_DIRECTORY ${target}
                                  PROPERTIES UNITY_GROUP "${key}_${batch}")
    endforeach()
  endforeach()
endfunction()
