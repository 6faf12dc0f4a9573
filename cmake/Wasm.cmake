# Freestanding wasm32 modules built with clang-19, and embedding of binary
# files into the executable as generated sources.
find_program(QM_WASM_CLANG NAMES clang-19 HINTS /usr/lib/llvm-19/bin REQUIRED)
find_program(QM_WASM_LD NAMES wasm-ld-19 wasm-ld HINTS /usr/lib/llvm-19/bin REQUIRED)

set(QM_WASM_FLAGS
  --target=wasm32 -mbulk-memory -nostdlib -ffreestanding -Os -fno-builtin -Wall -Wextra -Wno-missing-field-initializers
  -fuse-ld=${QM_WASM_LD}
  -Wl,--no-entry -Wl,--stack-first -Wl,--initial-memory=1114112
  -Wl,--export=__data_end -Wl,--export=__heap_base)

# qm_add_wasm_module(NAME SOURCES ... [INCLUDES ...]) -> target NAME producing
# ${CMAKE_BINARY_DIR}/wasm/NAME.wasm; the path lands in the target's property
# QM_WASM_FILE.
function(qm_add_wasm_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDES" ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/wasm/${name}.wasm)
  set(incs)
  foreach(dir ${ARG_INCLUDES})
    list(APPEND incs -I${dir})
  endforeach()
  set(srcs)
  foreach(src ${ARG_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    list(APPEND srcs ${abs})
  endforeach()
  set(deps ${srcs})
  foreach(dir ${ARG_INCLUDES})
    file(GLOB hdrs ${dir}/*.h)
    list(APPEND deps ${hdrs})
  endforeach()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/wasm
    COMMAND ${QM_WASM_CLANG} ${QM_WASM_FLAGS} ${incs} -o ${out} ${srcs}
    DEPENDS ${deps}
    COMMENT "Building wasm module ${name}"
    VERBATIM)
  add_custom_target(${name} DEPENDS ${out})
  set_target_properties(${name} PROPERTIES QM_WASM_FILE ${out})
endfunction()

# qm_embed_files(TARGET NAME FUNCTION fn FILES key=path ...): adds a generated
# source to TARGET that defines `std::span<const qm::EmbeddedFile> fn()` in
# namespace qm::embedded, with one entry per key in the given order.
function(qm_embed_files target)
  cmake_parse_arguments(ARG "" "FUNCTION" "FILES;DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_FUNCTION}_embedded.cpp)
  set(paths)
  foreach(entry ${ARG_FILES})
    string(REGEX REPLACE "^[^=]*=" "" path ${entry})
    list(APPEND paths ${path})
  endforeach()
  string(REPLACE ";" "|" files_arg "${ARG_FILES}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DFUNCTION=${ARG_FUNCTION}
            "-DFILES=${files_arg}" -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${paths} ${ARG_DEPENDS} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding ${ARG_FUNCTION}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()
