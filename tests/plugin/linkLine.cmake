# The plug-in's link line names only what the plug-in uses: the host's own
# libraries (oneTBB for its loops) stay the host's. Reads the link command
# that the Makefile generators write; skipped where there is none.
if(NOT EXISTS "${LINK_FILE}")
  message("skipped: no link command at ${LINK_FILE}, this generator is not checked")
  return()
endif()
file(READ "${LINK_FILE}" line)
foreach(library tbb)
  if(line MATCHES "${library}")
    message(FATAL_ERROR "the plug-in is linked with ${library}: ${line}")
  endif()
endforeach()
