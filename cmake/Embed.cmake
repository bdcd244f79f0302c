# Compiling files into the program with the zelk-embed tool (tools/embed). Each function adds one generated
# source to an existing library target; the target must link zelk_shell_core (for <shell/assets.hpp>).
#
#   zelk_embed_pages(TARGET t FUNCTION ns::name BASE_DIR dir FILES f...)
#       Brotli asset table: const shell::AssetTable& ns::name(), keys "/<path relative to dir>".
#   zelk_embed_texts(TARGET t FUNCTION ns::name FILES [name=]f...)
#       Unchanged texts, in the given order: std::span<const shell::EmbeddedText> ns::name().
#   zelk_embed_images(TARGET t FUNCTION ns::name FILES name=f.png...)
#       Decoded RGBA images: std::span<const shell::EmbeddedImage> ns::name().

function(_zelk_embed mode)
  cmake_parse_arguments(ARG "" "TARGET;FUNCTION;BASE_DIR" "FILES" ${ARGN})
  if(NOT ARG_TARGET OR NOT ARG_FUNCTION)
    message(FATAL_ERROR "zelk_embed_${mode}: TARGET and FUNCTION are required")
  endif()
  string(REPLACE "::" "_" stem "${ARG_FUNCTION}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${stem}.cpp")
  set(depends "")
  foreach(f ${ARG_FILES})
    string(REGEX REPLACE "^[^=]*=" "" path "${f}")
    list(APPEND depends "${path}")
  endforeach()
  set(base "")
  if(mode STREQUAL "pages")
    set(base "${ARG_BASE_DIR}")
  endif()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND zelk_embed ${mode} "${out}" "${ARG_FUNCTION}" ${base} ${ARG_FILES}
    DEPENDS zelk_embed ${depends}
    COMMENT "Embedding ${ARG_FUNCTION}"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE "${out}")
endfunction()

function(zelk_embed_pages)
  _zelk_embed(pages ${ARGN})
endfunction()

function(zelk_embed_texts)
  _zelk_embed(texts ${ARGN})
endfunction()

function(zelk_embed_images)
  _zelk_embed(images ${ARGN})
endfunction()
