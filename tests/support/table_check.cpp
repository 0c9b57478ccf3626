// The shared part of the case-table programs: named rows and a basic-mode CUnit run.
#include "table_check.h"

#include <CUnit/Basic.h>

void checkRow(bool passed, const std::string& rowDescription, const char* file, unsigned int line)
{
    // The library copies the text, so a temporary is fine.
    CU_assertImplementation(passed ? CU_TRUE : CU_FALSE, line, rowDescription.c_str(), file, "",
                            CU_FALSE);
}

namespace {

int runSuite(const char* suiteName, const NamedTest* tests, std::size_t count)
{
    if (CU_initialize_registry() != CUE_SUCCESS) {
        return 1;
    }
    CU_pSuite suite = CU_add_suite(suiteName, nullptr, nullptr);
    bool registered = suite != nullptr;
    for (std::size_t index = 0; registered && index < count; ++index) {
        registered = CU_add_test(suite, tests[index].name, tests[index].function) != nullptr;
    }
    if (!registered) {
        CU_cleanup_registry();
        return 1;
    }
    CU_basic_set_mode(CU_BRM_VERBOSE);
    const bool ran = CU_basic_run_tests() == CUE_SUCCESS;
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
