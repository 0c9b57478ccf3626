/* The least a CUnit automated-mode program can do: an empty registry, run and written out. */
#include <CUnit/Automated.h>
#include <CUnit/CUnit.h>

int registerNothing(void);

int main(void)
{
    if (CU_initialize_registry() != CUE_SUCCESS) {
        return (int)CU_get_error();
    }
#ifdef COVERAGE_FLOOR
    registerNothing();
#endif
    CU_set_output_filename("Empty");
    CU_automated_run_tests();
    CU_cleanup_registry();
    return (int)CU_get_error();
}
