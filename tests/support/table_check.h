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

// Each case-table program defines its suite; the shared main runs it in CUnit's basic mode and
// exits with 0 only if the run worked and every test passed.
struct TableSuite {
    const char* name;
    const NamedTest* tests;
    std::size_t count;
};

extern const TableSuite tableSuite;
