# 64-bit ARM Linux programs, where char is unsigned, run through qemu-aarch64.
set(CHECKS_CROSS_TRIPLE aarch64-linux-gnu)
set(CHECKS_CROSS_NEED arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
