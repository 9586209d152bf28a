# Warning flags for our own targets only, never leaked to consumers.
function(dp_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
