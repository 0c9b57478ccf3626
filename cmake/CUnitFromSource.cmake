# CUnit 2.1-3 built from Debian's source package, Debian's patches applied, as a static library:
# Debian has no CUnit for Windows, and its CUnit for ARM64 or s390x would need a foreign dpkg
# architecture. The programs use the framework and the automated mode; the module tables use the
# basic mode. scripts/install-deps with the preset's name (windows, windows-x86, arm64, s390x)
# fetches and unpacks the source into build/cunit-source.
set(CHECKS_CUNIT_SOURCE_DIR "${PROJECT_SOURCE_DIR}/build/cunit-source/cunit" CACHE PATH
    "CUnit's unpacked source tree, for targets without a CUnit package")
set(_cunit ${CHECKS_CUNIT_SOURCE_DIR}/CUnit)
if(NOT EXISTS ${_cunit}/Headers/CUnit.h)
  message(FATAL_ERROR "No CUnit source in '${CHECKS_CUNIT_SOURCE_DIR}': run scripts/install-deps "
                      "with the preset's name (windows, windows-x86, arm64 or s390x)")
endif()

# The headers as <CUnit/...>, the way the programs include them.
file(GLOB _cunit_headers ${_cunit}/Headers/*.h)
file(COPY ${_cunit_headers} DESTINATION ${PROJECT_BINARY_DIR}/cunit-include/CUnit)

file(GLOB _cunit_sources ${_cunit}/Sources/Framework/*.c)
add_library(cunit_static STATIC ${_cunit_sources} ${_cunit}/Sources/Automated/Automated.c
            ${_cunit}/Sources/Basic/Basic.c)
target_include_directories(cunit_static PUBLIC ${PROJECT_BINARY_DIR}/cunit-include
                           PRIVATE ${PROJECT_BINARY_DIR}/cunit-include/CUnit)
add_library(CUnit::CUnit ALIAS cunit_static)
