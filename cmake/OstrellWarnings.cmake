# Warning flags for Ostrell's own targets only: a project that adds ours as a subdirectory or
# links the installed library keeps its own flags, and the system's headers stay out of it.
#
#   ostrell_warnings(TARGET...)
function(ostrell_warnings)
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    if(OSTRELL_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endforeach()
endfunction()
