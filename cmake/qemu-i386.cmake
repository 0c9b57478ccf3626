# The emulator of the 32-bit x86 programs on a kernel that cannot start them: the current
# qemu-i386 that scripts/install-deps unpacks into build/qemu (never the machine's own, whatever
# its version).
set(CHECKS_QEMU_DIR ${CMAKE_CURRENT_LIST_DIR}/../build/qemu/usr/bin)
find_program(QEMU_I386 qemu-i386 PATHS ${CHECKS_QEMU_DIR} NO_DEFAULT_PATH)
if(NOT QEMU_I386)
  message(FATAL_ERROR "no qemu-i386 in ${CHECKS_QEMU_DIR}: run scripts/install-deps i386")
endif()
