# Interface targets and helpers that carry the project's compile settings.

add_library(project_options INTERFACE)
target_compile_options(project_options INTERFACE
  $<$<C_COMPILER_ID:GNU,Clang>:-Wall -Wextra -Wpedantic -Wconversion -Wshadow>)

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
