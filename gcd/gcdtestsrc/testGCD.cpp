// The gcd suite: one fixed pair for computeGCD.
#include "testGCD.h"

#include "gcd.h"

void testComputeGCD()
{
    // The recorded condition text is the macro's arguments as written: keep them unspaced.
    // clang-format off
    CU_ASSERT_EQUAL(5,computeGCD(10,15));
    // clang-format on
}

namespace {

// The registry cleanup resets the error code, so it is read first and set again afterwards.
CU_pSuite abandonRegistration()
{
    const CU_ErrorCode error = CU_get_error();
    CU_cleanup_registry();
    CU_set_error(error);
    return nullptr;
}

}  // namespace

CU_pSuite registerTests()
{
    CU_pSuite suite = CU_add_suite("Suite_1", nullptr, nullptr);
    if (suite == nullptr) {
        return abandonRegistration();
    }
    if (CU_add_test(suite, "sample gcd test case", testComputeGCD) == nullptr) {
        return abandonRegistration();
    }
    return suite;
}
