// computeContrib against its contract: thresholds, the letter rule, counts, signs, summation order.
#include "quota.h"
#include "table_check.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string>

namespace {

struct ContribCase {
    const char* name;
    double baseAmount;
    char scheduleLetter;
    const double* payments;
    int count;
    double expected;
};

constexpr double infinity = std::numeric_limits<double>::infinity();
const double quietNaN = std::numeric_limits<double>::quiet_NaN();

const double fixedPayments[] = {1000.0, 1234.9, 0.1, 42.0, 50000.0};
// Payments that only a left-to-right sum with every partial sum rounded to double gets right.
// 1 vanishes into 1e16 before -1e16 cancels it; summed right to left, or exactly, it survives.
const double smallFirst[] = {1.0, 1e16, -1e16};
// 1e16 and -1e16 cancel first, so 1 survives; right to left or pairwise it vanishes.
const double cancelFirst[] = {1e16, -1e16, 1.0};
// The first 1 vanishes, the last survives; a pairwise sum loses both.
const double smallAtBothEnds[] = {1.0, 1e16, -1e16, 1.0};
// Both ones vanish into 1e16; kept wider (x87) or compensated, they survive as 2.
const double roundingPayments[] = {1e16, 1.0, 1.0, -1e16};
const double overPayment[] = {3000.0};
const double refund[] = {-100.0};
const double twoPayments[] = {100.0, 200.0};

const ContribCase contribCases[] = {
    {"program's fixed case", 100000.0, 'S', fixedPayments, 5, -50777.0},
    {"S at threshold", 40000.0, 'S', nullptr, 0, 2500.0},
    {"S just below threshold", std::nextafter(40000.0, -infinity), 'S', nullptr, 0, 2500.0},
    {"S just above threshold", std::nextafter(40000.0, infinity), 'S', nullptr, 0, 1500.0},
    {"other at threshold", 75000.0, 'X', nullptr, 0, 4000.0},
    {"other just below threshold", std::nextafter(75000.0, -infinity), 'X', nullptr, 0, 4000.0},
    {"other just above threshold", std::nextafter(75000.0, infinity), 'X', nullptr, 0, 2800.0},
    {"lower-case s is another letter", 30000.0, 's', nullptr, 0, 4000.0},
    {"NUL letter is another letter", 30000.0, '\0', nullptr, 0, 4000.0},
    // Negative where char is signed (x86), above 127 where it is unsigned (ARM64, s390x).
    {"S with its top bit set is another letter", 30000.0, '\xd3', nullptr, 0, 4000.0},
    {"letter 0xff (-1 as a signed char) is another letter", 80000.0, '\xff', nullptr, 0, 2800.0},
    {"S between the two thresholds", 50000.0, 'S', nullptr, 0, 1500.0},
    {"other between the two thresholds", 50000.0, 'T', nullptr, 0, 4000.0},
    {"S NaN base gets second amount", quietNaN, 'S', nullptr, 0, 1500.0},
    {"other NaN base gets second amount", quietNaN, 'X', nullptr, 0, 2800.0},
    {"S negative infinite base", -infinity, 'S', nullptr, 0, 2500.0},
    {"other infinite base", infinity, 'X', nullptr, 0, 2800.0},
    {"S negative base", -1.0, 'S', nullptr, 0, 2500.0},
    {"other negative base", -75000.0, 'X', nullptr, 0, 4000.0},
    {"negative count reads nothing", 0.0, 'S', nullptr, -3, 2500.0},
    {"count shorter than the array", 0.0, 'S', twoPayments, 1, 2400.0},
    {"payments above the amount", 0.0, 'S', overPayment, 1, -500.0},
    {"negative payment raises result", 0.0, 'S', refund, 1, 2600.0},
    {"left to right: small payment first", 0.0, 'S', smallFirst, 3, 2500.0},
    {"left to right: large payments cancel first", 0.0, 'S', cancelFirst, 3, 2499.0},
    {"left to right, not pairwise", 0.0, 'S', smallAtBothEnds, 4, 2499.0},
    {"every partial sum rounded to double", 0.0, 'S', roundingPayments, 4, 2500.0},
};

// A printable letter as itself in quotes, any other as its byte in hex.
std::string describeLetter(char letter)
{
    const auto byte = static_cast<unsigned char>(letter);
    char text[8];
    if (std::isprint(byte) != 0) {
        std::snprintf(text, sizeof text, "'%c'", letter);
    } else {
        std::snprintf(text, sizeof text, "0x%02x", byte);
    }
    return text;
}

std::string describe(const ContribCase& row, double actual)
{
    char text[256];
    std::snprintf(text, sizeof text,
                  "%s: computeContrib(%.17g, %s, count %d) = %.17g, expected %.17g", row.name,
                  row.baseAmount, describeLetter(row.scheduleLetter).c_str(), row.count, actual,
                  row.expected);
    return text;
}

// Every row must match exactly: the contract leaves no rounding slack.
void testContribTable()
{
    for (const ContribCase& row : contribCases) {
        const double actual =
            computeContrib(row.baseAmount, row.scheduleLetter, row.payments, row.count);
        CHECK_ROW(actual == row.expected, describe(row, actual));
    }
}

// The payments are read-only: the array is left as it was given.
void testPaymentsUntouched()
{
    // Writable on purpose: a function that casts the const away and writes would show here.
    // cppcheck-suppress constVariable
    double payments[] = {1.5, -2.25, 1e300};
    const double original[] = {1.5, -2.25, 1e300};
    computeContrib(0.0, 'S', payments, 3);
    for (int index = 0; index < 3; ++index) {
        CHECK_ROW(payments[index] == original[index],
                  "payment " + std::to_string(index) + " changed");
    }
}

const NamedTest tests[] = {
    {"contribution table", testContribTable},
    {"payments are not written", testPaymentsUntouched},
};

}  // namespace

const TableSuite tableSuite{"computeContrib", tests, std::size(tests)};
