# qm_embed_large_files(TARGET FUNCTION fn FILES key=path ...): the same
# interface as qm_embed_files (`std::span<const qm::EmbeddedFile> fn()` in
# namespace qm::embedded), but the bytes are pulled in by the assembler's
# .incbin instead of a hex array, so multi-megabyte files cost no compile time.
# Each file's SHA-256 is written into the generated source so that a changed
# file also changes the source (compiler caches do not see .incbin inputs).
function(qm_embed_large_files target)
  cmake_parse_arguments(ARG "" "FUNCTION" "FILES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_FUNCTION}_incbin.cpp)
  set(sums "")
  set(asm "")
  set(decls "")
  set(table "")
  set(paths)
  set(i 0)
  foreach(entry ${ARG_FILES})
    string(REGEX MATCH "^[^=]*" key "${entry}")
    string(REGEX REPLACE "^[^=]*=" "" path "${entry}")
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "qm_embed_large_files: ${path} does not exist")
    endif()
    if(path MATCHES "[\"\\\\]")
      message(FATAL_ERROR "qm_embed_large_files: unsupported characters in ${path}")
    endif()
    file(SHA256 "${path}" sum)
    set(sym "qm_incbin_${ARG_FUNCTION}_${i}")
    string(APPEND sums "// ${key} sha256 ${sum}\n")
    string(APPEND asm
      "    \".globl ${sym}\\n.hidden ${sym}\\n.globl ${sym}_end\\n.hidden ${sym}_end\\n\"\n"
      "    \".balign 16\\n${sym}:\\n.incbin \\\"${path}\\\"\\n${sym}_end:\\n.byte 0\\n\"\n")
    string(APPEND decls "extern \"C\" const unsigned char ${sym}[];\nextern \"C\" const unsigned char ${sym}_end[];\n")
    string(APPEND table "    EmbeddedFile{\"${key}\", std::span<const unsigned char>(${sym}, ${sym}_end)},\n")
    list(APPEND paths "${path}")
    math(EXPR i "${i} + 1")
  endforeach()
  set(body "// Generated at configure time; do not edit.\n${sums}#include \"core/embedded_file.h\"\n\n")
  string(APPEND body "__asm__(\n    \".section .rodata\\n\"\n${asm}    \".previous\\n\");\n\n${decls}\n")
  string(APPEND body "namespace qm::embedded {\n\nstd::span<const EmbeddedFile> ${ARG_FUNCTION}() {\n")
  string(APPEND body "  static const EmbeddedFile files[] = {\n${table}  };\n  return files;\n}\n\n}  // namespace qm::embedded\n")
  file(CONFIGURE OUTPUT "${out}" CONTENT "${body}" @ONLY)
  target_sources(${target} PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES SKIP_PRECOMPILE_HEADERS ON OBJECT_DEPENDS "${paths}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${paths})
endfunction()
