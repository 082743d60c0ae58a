# One interface target carries the warning flags; every target of ours links it.
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX,C>:-Wall -Wextra -Wshadow -Wnon-virtual-dtor>
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)
if(PLOVENSTRAND_WERROR)
  target_compile_options(project_warnings INTERFACE -Werror)
endif()
