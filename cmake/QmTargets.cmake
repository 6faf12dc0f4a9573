# qm_add_library(NAME SOURCES ... [DEPS ...]): one library per area, sharing
# warnings, the include root and the precompiled header.
set(QM_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# Every unit sees -pthread (GLib's flags bring it) so the shared PCH always matches.
add_compile_options(-pthread)
# GCC collects its garbage from 512 MB of heap instead of 128 MB: 5-15 % less
# compile time for the same C++ objects (byte for byte), some 20 % more memory
# a unit.
add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:--param=ggc-min-heapsize=524288>)

# Unity builds: each target's sources are compiled a few at a time as one
# translation unit, so the shared headers are parsed once per batch instead of
# once per file. Sources that cannot share a unit are marked
# SKIP_UNITY_BUILD_INCLUSION where they are listed.
option(QM_UNITY_BUILD "Compile each target's sources in batches" ON)
# A library's batches share more of their templates' code generation the
# larger they are (two batches of 16 cost a quarter less CPU than four of 8);
# the cap bounds the longest unit on a two-core build.
set(QM_UNITY_BATCH_LIBRARY 20 CACHE STRING "Most sources per unity batch in a library")
set(QM_UNITY_BATCH_TEST 16 CACHE STRING "Most sources per unity batch in a test program")

# The target's sources are spread evenly over as few batches as the cap
# allows, so no batch is left with a source or two of its own.
function(qm_unity name batch)
  if(QM_UNITY_BUILD)
    get_target_property(sources ${name} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    list(LENGTH sources count)
    if(count GREATER batch)
      math(EXPR batches "(${count} + ${batch} - 1) / ${batch}")
      math(EXPR batch "(${count} + ${batches} - 1) / ${batches}")
    endif()
    set_target_properties(${name} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${batch})
  endif()
endfunction()

add_library(qm_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_link_libraries(qm_pch PUBLIC nlohmann_json::nlohmann_json)
target_compile_options(qm_pch PRIVATE ${QM_WARNINGS})
target_precompile_headers(qm_pch PRIVATE ${CMAKE_SOURCE_DIR}/src/core/pch.h)

function(qm_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${QM_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} nlohmann_json::nlohmann_json)
  target_precompile_headers(${name} REUSE_FROM qm_pch)
  qm_unity(${name} ${QM_UNITY_BATCH_LIBRARY})
endfunction()

# qm_use_pch(TARGET): executables and tests share the same header.
function(qm_use_pch name)
  target_compile_options(${name} PRIVATE ${QM_WARNINGS})
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(${name} REUSE_FROM qm_pch)
endfunction()
