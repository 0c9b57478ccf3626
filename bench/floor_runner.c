/* The floor of a whole run: the least CUnit automated-mode program that does what the checked
 * programs do in kind. This source runs the registry as their runners do; floor_test.c registers
 * one suite with one test making one assertion, as their test sources do. */
#include <CUnit/Automated.h>
#include <CUnit/CUnit.h>

CU_pSuite registerFloorTest(void);

int main(void)
{
    if (CU_initialize_registry() != CUE_SUCCESS) {
        return (int)CU_get_error();
    }
    registerFloorTest();
    CU_set_output_filename("Floor");
    CU_automated_run_tests();
    CU_cleanup_registry();
    return (int)CU_get_error();
}
