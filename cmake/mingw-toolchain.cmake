# Windows console programs from Debian's MinGW-w64 cross compilers, linked statically so that they
# import only Windows system DLLs, run here through Wine. CHECKS_MINGW_TRIPLE (from the preset)
# picks the target: x86_64-w64-mingw32 or i686-w64-mingw32.
set(CMAKE_SYSTEM_NAME Windows)
if(CHECKS_MINGW_TRIPLE MATCHES "^x86_64")
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
else()
  set(CMAKE_SYSTEM_PROCESSOR x86)
endif()
# The win32 threading model's compilers, the only ones scripts/install-deps installs (the
# programs start no thread): by their own names, whichever the machine's alternatives pick.
set(CMAKE_C_COMPILER ${CHECKS_MINGW_TRIPLE}-gcc-win32)
set(CMAKE_CXX_COMPILER ${CHECKS_MINGW_TRIPLE}-g++-win32)
set(CMAKE_RC_COMPILER ${CHECKS_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${CHECKS_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Wine runs the programs, in a prefix of the build's own (tests/wine/wine.py).
find_program(CHECKS_TOOLCHAIN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(WINE wine REQUIRED)
set(CHECKS_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CHECKS_TOOLCHAIN_PYTHON3}
    ${CMAKE_CURRENT_LIST_DIR}/../tests/wine/wine.py run ${CHECKS_WINE_PREFIX})
