// The quota suite: one fixed case of computeContrib.
#include "testquota.h"

#include "quota.h"

#include <cmath>  // fabs, used by CU_ASSERT_DOUBLE_EQUAL

int initSuite()
{
    return 0;
}

int cleanSuite()
{
    return 0;
}

void testComputeContrib()
{
    const double payments[] = {1000.0, 1234.9, 0.1, 42.0, 50000.0};
    const double expectedContrib = -50777.0;
    const double actualContrib = computeContrib(100000.0, 'S', payments, 5);
    CU_ASSERT_DOUBLE_EQUAL(expectedContrib, actualContrib, 0.0);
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
    CU_pSuite suite = CU_add_suite("Suite_1", initSuite, cleanSuite);
    if (suite == nullptr) {
        return abandonRegistration();
    }
    if (CU_add_test(suite, "sample quota test case", testComputeContrib) == nullptr) {
        return abandonRegistration();
    }
    return suite;
}
