# icv_engine(NAME TRANSLIT_PATH [DEFINES ...]): a static engine library whose open loads the
# transliteration library at TRANSLIT_PATH.  Codecs are shared by all of them.
function(icv_engine name translit_path)
  cmake_parse_arguments(E "" "" "DEFINES" ${ARGN})
  add_library(${name} STATIC
    ${PROJECT_SOURCE_DIR}/generic_iconv/generic_iconv.cpp
    ${PROJECT_SOURCE_DIR}/generic_iconv/iconv_common_impl.cpp
    ${PROJECT_SOURCE_DIR}/generic_iconv/direct_paths.cpp)
  target_compile_definitions(${name} PRIVATE ICV_TRANSLIT_PATH_STR="${translit_path}" ${E_DEFINES})
  target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/generic_iconv)
  target_link_libraries(${name} PUBLIC icv_codecs ${CMAKE_DL_LIBS})
endfunction()

# icv_module(TARGET FILE_NAME BINDING_SOURCE ENGINE [OUTPUT_DIR dir] [MAP file]):
# one loadable module exporting exactly the module entry points and the
# descriptors its MAP lists (modules/module.map when none is given).
function(icv_module target file_name binding engine)
  cmake_parse_arguments(M "" "OUTPUT_DIR;MAP" "" ${ARGN})
  if(NOT M_OUTPUT_DIR)
    set(M_OUTPUT_DIR "${ICV_MODULE_DIR}")
  endif()
  if(NOT M_MAP)
    set(M_MAP "${PROJECT_SOURCE_DIR}/modules/module.map")
  endif()
  add_library(${target} MODULE ${binding})
  target_link_libraries(${target} PRIVATE ${engine})
  icv_loadable(${target} "${M_OUTPUT_DIR}" "${file_name}" "${M_MAP}")
endfunction()

# icv_loadable(TARGET OUTPUT_DIR FILE_NAME VERSION_SCRIPT): what every shared
# object a host loads by path shares: its exact file name, no C++ runtime
# needs, and an export list.
function(icv_loadable target out_dir file_name version_script)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX ".so" OUTPUT_NAME "${file_name}"
    LIBRARY_OUTPUT_DIRECTORY "${out_dir}"
    LINK_DEPENDS "${version_script}")
  target_link_options(${target} PRIVATE
    "-Wl,--version-script=${version_script}"
    "-Wl,-z,now" "-Wl,--as-needed")
  if(NOT ICV_SANITIZE)
    target_link_options(${target} PRIVATE "-Wl,--no-undefined")
  endif()
endfunction()
