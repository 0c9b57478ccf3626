# Interface targets and helpers that carry the project's compile settings.

add_library(project_options INTERFACE)
target_compile_options(project_options INTERFACE
  $<$<C_COMPILER_ID:GNU,Clang>:-Wall -Wextra -Wpedantic -Wconversion -Wshadow>)

# On 32-bit x86 the x87 unit keeps intermediate sums at 80 bits once the code is optimised, which
# breaks the rule that every partial sum of payments is rounded to a double. SSE2 arithmetic is
# IEEE double throughout; it is cheaper and more complete than -ffloat-store, which rounds only
# what goes through a variable.
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$")
  target_compile_options(project_options INTERFACE -msse2 -mfpmath=sse)
endif()

option(CHECKS_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer, no recovery" OFF)
if(CHECKS_SANITIZE)
  # No recovery: the first report ends the process with a failure status.
  set(_sanitize -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(project_options INTERFACE ${_sanitize})
  target_link_options(project_options INTERFACE ${_sanitize})
endif()

# Compiles every source of an object library with gcov instrumentation; whatever links the
# library is linked with the gcov run-time. The data lands beside the objects in the build tree.
function(checks_add_coverage target)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    message(WARNING "coverage needs GCC or Clang; ${target} is built without it")
    return()
  endif()
  target_compile_options(${target} PRIVATE --coverage)
  target_link_options(${target} INTERFACE --coverage)
endfunction()
