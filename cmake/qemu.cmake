# The emulators of programs this kernel does not start: the current QEMU user-mode emulators that
# scripts/install-deps unpacks into build/qemu (never the machine's own, whatever its version).
set(CHECKS_QEMU_DIR ${CMAKE_CURRENT_LIST_DIR}/../build/qemu/usr/bin)

# Sets VAR to qemu-MACHINE from build/qemu, or stops naming the install-deps NEED that unpacks it.
function(checks_find_qemu var machine need)
  find_program(${var} qemu-${machine} PATHS ${CHECKS_QEMU_DIR} NO_DEFAULT_PATH)
  if(NOT ${var})
    message(FATAL_ERROR "no qemu-${machine} in ${CHECKS_QEMU_DIR}: run scripts/install-deps ${need}")
  endif()
  set(${var} ${${var}} PARENT_SCOPE)
endfunction()
