// quotacheck: runs the quota suite in automated mode; the exit status is the library's error code.
#include "testquota.h"

#include <CUnit/Automated.h>

int runTests()
{
    if (CU_initialize_registry() != CUE_SUCCESS) {
        return CU_get_error();
    }
    // Without a registry the automated run aborts, so a failed registration ends here.
    if (registerTests() == nullptr) {
        return CU_get_error();
    }
    CU_set_output_filename("QuotaTest");
    CU_automated_run_tests();
    // A results file that could not be written is a failure; the cleanup would hide it.
    const CU_ErrorCode runError = CU_get_error();
    CU_cleanup_registry();
    return runError != CUE_SUCCESS ? runError : CU_get_error();
}

int main()
{
    return runTests();
}
