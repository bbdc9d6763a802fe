# Warnings are errors in our own code. Library headers come in as SYSTEM includes.
function(tq_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wnon-virtual-dtor -Werror)
endfunction()
