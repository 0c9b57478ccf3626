/* The floor's test source: one suite, one test, one non-fatal assertion that passes. */
#include <CUnit/CUnit.h>

CU_pSuite registerFloorTest(void);

static int answer(int value)
{
    return value;
}

static void testFloor(void)
{
    CU_ASSERT_EQUAL(5, answer(5));
}

CU_pSuite registerFloorTest(void)
{
    CU_pSuite suite = CU_add_suite("Suite_1", NULL, NULL);
    if (suite == NULL || CU_add_test(suite, "floor test case", testFloor) == NULL) {
        CU_cleanup_registry();
        return NULL;
    }
    return suite;
}
