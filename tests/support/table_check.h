// Helpers for the case-table test programs: named rows and a basic-mode CUnit run.
#pragma once

#include <CUnit/CUnit.h>

#include <cstddef>
#include <string>

// Records one table row as an assertion; a failing row shows its name and values in the report.
void checkRow(bool passed, const std::string& rowDescription, const char* file, unsigned int line);

#define CHECK_ROW(passed, rowDescription) checkRow((passed), (rowDescription), __FILE__, __LINE__)

struct NamedTest {
    const char* name;
    CU_TestFunc function;
};

// Runs the tests as one suite in CUnit's basic mode; 0 only if the run worked and all passed.
int runSuite(const char* suiteName, const NamedTest* tests, std::size_t count);

template <std::size_t N>
int runSuite(const char* suiteName, const NamedTest (&tests)[N])
{
    return runSuite(suiteName, tests, N);
}
