// The gcd suite: what the runner needs to register it.
#pragma once

#include <CUnit/CUnit.h>

// Adds "Suite_1" with "sample gcd test case". On failure destroys the registry, keeps the
// library's error code and returns null.
CU_pSuite registerTests();
