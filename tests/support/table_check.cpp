// The shared part of the case-table programs: named rows and a basic-mode CUnit run.
#include "table_check.h"

#include <CUnit/Basic.h>

#include <cstdio>

void checkRow(bool passed, const std::string& rowDescription, const char* file, unsigned int line)
{
    // The library copies the text, so a temporary is fine.
    CU_assertImplementation(passed ? CU_TRUE : CU_FALSE, line, rowDescription.c_str(), file, "",
                            CU_FALSE);
}

namespace {

const char* nameOf(const char* name)
{
    return name != nullptr ? name : "(unnamed)";
}

// Each failed row on a line of its own, FAILED first: the check's reason, as the suite's JUnit
// file gives it, when CTest reports the check failed.
void sayFailures()
{
    for (const CU_FailureRecord* failure = CU_get_failure_list(); failure != nullptr;
         failure = failure->pNext) {
        std::fprintf(stderr, "FAILED %s / %s: %s at %s:%u\n",
                     nameOf(failure->pSuite != nullptr ? failure->pSuite->pName : nullptr),
                     nameOf(failure->pTest != nullptr ? failure->pTest->pName : nullptr),
                     nameOf(failure->strCondition), nameOf(failure->strFileName),
                     failure->uiLineNumber);
    }
}

int runSuite(const char* suiteName, const NamedTest* tests, std::size_t count)
{
    if (CU_initialize_registry() != CUE_SUCCESS) {
        std::fprintf(stderr, "FAILED: CUnit's registry could not be made: %s\n",
                     CU_get_error_msg());
        return 1;
    }
    CU_pSuite suite = CU_add_suite(suiteName, nullptr, nullptr);
    bool registered = suite != nullptr;
    for (std::size_t index = 0; registered && index < count; ++index) {
        registered = CU_add_test(suite, tests[index].name, tests[index].function) != nullptr;
    }
    if (!registered) {
        std::fprintf(stderr, "FAILED: CUnit could not register the suite: %s\n",
                     CU_get_error_msg());
        CU_cleanup_registry();
        return 1;
    }
    CU_basic_set_mode(CU_BRM_VERBOSE);
    const bool ran = CU_basic_run_tests() == CUE_SUCCESS;
    if (!ran) {
        std::fprintf(stderr, "FAILED: CUnit's run failed: %s\n", CU_get_error_msg());
    }
    sayFailures();
    if (CU_get_number_of_tests_run() != count) {
        std::fprintf(stderr, "FAILED: %u of the %zu tests ran\n", CU_get_number_of_tests_run(),
                     count);
    }
    const bool allPassed =
        ran && CU_get_number_of_failures() == 0 && CU_get_number_of_tests_run() == count;
    CU_cleanup_registry();
    return allPassed ? 0 : 1;
}

}  // namespace

int main()
{
    return runSuite(tableSuite.name, tableSuite.tests, tableSuite.count);
}
