# The emulator of the 32-bit x86 programs on a kernel that cannot start them.
include(${CMAKE_CURRENT_LIST_DIR}/qemu.cmake)
checks_find_qemu(QEMU_I386 i386 i386)
