# icv_translit_stub(TARGET KIND [OUTPUT_NAME name] [OUTPUT_DIR dir]
#                   [DEFINITIONS defs...] [INCLUDES dirs...]):
# a transliteration library built from tests/support/translit_stub.cpp, whose
# answers KIND (eur, none, word, rules, ...; see the source) chooses.  Without
# OUTPUT_NAME the file keeps CMake's own name (libTARGET.so).
function(icv_translit_stub target kind)
  cmake_parse_arguments(S "" "OUTPUT_NAME;OUTPUT_DIR" "DEFINITIONS;INCLUDES" ${ARGN})
  string(TOUPPER "${kind}" kind_upper)
  add_library(${target} MODULE "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/translit_stub.cpp")
  target_compile_definitions(${target} PRIVATE TRANSLIT_KIND=KIND_${kind_upper} ${S_DEFINITIONS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include ${S_INCLUDES})
  if(S_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME "${S_OUTPUT_NAME}")
  endif()
  if(S_OUTPUT_DIR)
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${S_OUTPUT_DIR}")
  endif()
endfunction()
