# IBM Z (s390x) Linux programs, big-endian, run through qemu-s390x.
set(CHECKS_CROSS_TRIPLE s390x-linux-gnu)
set(CHECKS_CROSS_NEED s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
