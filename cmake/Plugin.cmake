# add_effect_plugin(<name> CORE <static core library> EXPORTS <version script>)
# Builds a host plug-in the way the host loads it: a shared library whose only
# visible symbols are the entry points listed in the version script.
#
# The library is linked with --no-undefined, except where the sanitizer
# runtime's symbols are only found in the loading program (clang's sanitizers
# link their runtime into executables, not into shared libraries).
option(PLOVENSTRAND_PLUGIN_NO_UNDEFINED "Link the plug-in with --no-undefined" ON)
function(add_effect_plugin name)
  cmake_parse_arguments(ARG "" "CORE;EXPORTS" "" ${ARGN})
  add_library(${name} SHARED ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/empty.cpp)
  set_target_properties(${name} PROPERTIES
    PREFIX "lib"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE
    -Wl,--whole-archive ${ARG_CORE} -Wl,--no-whole-archive
    "-Wl,--version-script=${ARG_EXPORTS}")
  if(PLOVENSTRAND_PLUGIN_NO_UNDEFINED)
    target_link_libraries(${name} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${ARG_EXPORTS})
  add_dependencies(${name} ${ARG_CORE})
endfunction()
