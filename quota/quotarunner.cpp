// quotacheck: runs the quota suite in automated mode; the exit status is the library's error code.
#include "testquota.h"

#include <CUnit/Automated.h>

#include <cstdio>
#include <cstring>

namespace {

// CUnit names the results file after this root.
constexpr char resultsRoot[] = "QuotaTest";
constexpr char resultsSuffix[] = "-Results.xml";
// The report's closing tag, which CUnit writes last, with no line end after it.
constexpr char reportEnd[] = "</CUNIT_TEST_RUN_REPORT>";

// CUnit ignores failed writes to the results file (a full disk, a size limit), so a cut file is
// told by its end. A file of that name from an earlier run cannot fool this: the run truncated it.
bool resultsFileComplete()
{
    char fileName[sizeof resultsRoot - 1 + sizeof resultsSuffix];
    std::memcpy(fileName, resultsRoot, sizeof resultsRoot - 1);
    std::memcpy(fileName + sizeof resultsRoot - 1, resultsSuffix, sizeof resultsSuffix);
    std::FILE* file = std::fopen(fileName, "rb");
    if (file == nullptr) {
        return false;
    }
    char tail[sizeof reportEnd - 1] = {};
    // A file shorter than the tag fails the seek and is read from its start: the zeros after its
    // last byte cannot match.
    std::fseek(file, -static_cast<long>(sizeof tail), SEEK_END);
    std::fread(tail, 1, sizeof tail, file);
    std::fclose(file);
    return std::memcmp(tail, reportEnd, sizeof tail) == 0;
}

}  // namespace

int runTests()
{
    if (CU_initialize_registry() != CUE_SUCCESS) {
        return CU_get_error();
    }
    // Without a registry the automated run aborts, so a failed registration ends here.
    if (registerTests() == nullptr) {
        return CU_get_error();
    }
    CU_set_output_filename(resultsRoot);
    CU_automated_run_tests();
    // A results file that could not be written is a failure; the cleanup would hide it.
    CU_ErrorCode runError = CU_get_error();
    if (runError == CUE_SUCCESS && !resultsFileComplete()) {
        runError = CUE_WRITE_ERROR;
    }
    CU_cleanup_registry();
    return runError != CUE_SUCCESS ? runError : CU_get_error();
}

int main()
{
    return runTests();
}
