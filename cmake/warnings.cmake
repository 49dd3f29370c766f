# Warning flags for every target of the project, on both toolchains.
function(vramtally_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
