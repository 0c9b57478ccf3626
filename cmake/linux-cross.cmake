# Linux programs for another machine, from Debian's cross compiler for CHECKS_CROSS_TRIPLE: an
# amd64 package that brings the target's C library under /usr/TRIPLE, so no foreign dpkg
# architecture is added. Debian's CUnit for that machine would need one: the preset builds CUnit
# from its source. The programs run here through QEMU's user-mode emulator of that machine, which
# -L points at that C library. CHECKS_CROSS_NEED is the install-deps need that brings all of it.
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR ${CHECKS_CROSS_TRIPLE})
set(CMAKE_C_COMPILER ${CHECKS_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CHECKS_CROSS_TRIPLE}-g++)
set(CHECKS_CROSS_SYSROOT /usr/${CHECKS_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${CHECKS_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

include(${CMAKE_CURRENT_LIST_DIR}/qemu.cmake)
checks_find_qemu(CHECKS_QEMU ${CMAKE_SYSTEM_PROCESSOR} ${CHECKS_CROSS_NEED})
set(CMAKE_CROSSCOMPILING_EMULATOR ${CHECKS_QEMU} -L ${CHECKS_CROSS_SYSROOT})
