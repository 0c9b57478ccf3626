# Interface targets and helpers that carry the project's compile settings.

add_library(project_options INTERFACE)
target_compile_options(project_options INTERFACE
  "$<$<CXX_COMPILER_ID:GNU,Clang>:-Wall;-Wextra;-Wpedantic;-Wconversion;-Wshadow>")

# Clang as Debian's GCC: Clang 14 writes DWARF 5, which valgrind 3.19 cannot read, and links
# without --as-needed, which would make the programs load a C++ run-time they never call.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT WIN32)
  target_compile_options(project_options INTERFACE -gdwarf-4)
  target_link_options(project_options INTERFACE LINKER:--as-needed)
endif()

# Assertion places are recorded relative to the project's root, so that results and reports read
# the same whichever folder the project was built in.
target_compile_options(project_options INTERFACE
  $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang>:-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=>)

# Code the benchmarks time: every function and loop starts on a cache line of its own, so that
# its speed does not depend on what the linker happened to put before it (the same source in
# another checkout measured up to a fifth apart without it). Only where the benchmarks are built.
add_library(bench_layout INTERFACE)
if(CHECKS_BUILD_BENCHMARKS)
  target_compile_options(bench_layout INTERFACE
    $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang>:-falign-functions=64;-falign-loops=64>)
endif()

# The programs' own code: their failures travel as CUnit error codes, and no exception could pass
# through CUnit's C frames anyway. Built without exceptions, the instrumented objects need no
# unwinding support, so the programs load no C++ run-time.
add_library(program_options INTERFACE)
target_compile_options(program_options INTERFACE $<$<COMPILE_LANG_AND_ID:CXX,GNU,Clang>:-fno-exceptions>)

# On 32-bit x86 the x87 unit keeps intermediate sums at 80 bits once the code is optimised, which
# breaks the rule that every partial sum of payments is rounded to a double. SSE2 arithmetic is
# IEEE double throughout; it is cheaper and more complete than -ffloat-store, which rounds only
# what goes through a variable.
if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$")
  target_compile_options(project_options INTERFACE -msse2 -mfpmath=sse)
endif()

option(CHECKS_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer, no recovery" OFF)
if(CHECKS_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" OR WIN32)
    message(FATAL_ERROR "CHECKS_SANITIZE needs GCC or Clang on a Linux target")
  endif()
  # No recovery: the first report ends the process with a failure status.
  set(_sanitize -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(project_options INTERFACE ${_sanitize})
  target_link_options(project_options INTERFACE ${_sanitize})
endif()

# The gcov that reads this compiler's data: GCC's own beside the compiler, llvm-cov's gcov mode
# for Clang.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  string(REGEX MATCH "^[0-9]+" _clang_major ${CMAKE_CXX_COMPILER_VERSION})
  find_program(LLVM_COV NAMES llvm-cov-${_clang_major} llvm-cov REQUIRED)
  set(CHECKS_GCOV ${LLVM_COV} gcov)
else()
  # The gcov named like the compiler's real file: x86_64-linux-gnu-g++-12 has x86_64-linux-gnu-gcov-12.
  file(REAL_PATH ${CMAKE_CXX_COMPILER} _compiler)
  string(REGEX REPLACE "g\\+\\+([^/]*)$" "gcov\\1" _gcov_guess ${_compiler})
  find_program(GCOV NAMES ${_gcov_guess} gcov REQUIRED)
  set(CHECKS_GCOV ${GCOV})
endif()

# Compiles every source of an object library with gcov instrumentation; whatever links the
# library is linked with the gcov run-time. The data lands beside the objects in the build tree.
# The instrumented sources, their objects and the gcov that reads their data go to
# coverage-sources.txt in the build folder, where scripts/coverage-report finds them.
function(checks_add_coverage target)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    message(WARNING "coverage needs GCC or Clang; ${target} is built without it")
    return()
  endif()
  target_compile_options(${target} PRIVATE --coverage)
  target_link_options(${target} INTERFACE --coverage)

  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(listing "")
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.(c|cpp)$")
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir})
      string(APPEND listing "source ${source}\n")
    endif()
  endforeach()
  string(APPEND listing "object $<JOIN:$<TARGET_OBJECTS:${target}>,\nobject >\n")
  foreach(word IN LISTS CHECKS_GCOV)
    string(APPEND listing "gcov ${word}\n")
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/coverage-sources.txt CONTENT "${listing}")
endfunction()
