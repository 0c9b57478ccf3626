// computeGCD against its contract (signs, zeros, equal arguments, the extremes of int), and its
// remainder loop euclidGCD on its own.
#include "gcd.h"
#include "table_check.h"

#include <climits>
#include <cstdint>
#include <iterator>
#include <numeric>
#include <random>
#include <string>

namespace {

// One row of either table. The expected value belongs to the function the table is run through, so
// the same arguments can differ: INT_MIN and -1 expect 1 from computeGCD but -1 from euclidGCD.
struct GCDCase {
    const char* name;
    int a;
    int b;
    int expected;
};

// INT_MIN stands on either side because computeGCD hands its first remainder to euclidGCD in a
// different order for each. For INT_MIN and 6, 2^31 mod 6 is 2, then 6 mod 2 is 0, which leaves 2.
const GCDCase gcdCases[] = {
    {"the program's pair", 10, 15, 5},
    {"argument order", 15, 10, 5},
    {"opposite signs, equal magnitude", -7, 7, 7},
    {"zero first", 0, 9, 9},
    {"zero second", 9, 0, 9},
    {"zero and negative", 0, -9, 9},
    {"negative first", -12, 18, 6},
    {"negative second", 12, -18, 6},
    {"both negative", -12, -18, 6},
    {"coprime", 8, 15, 1},
    {"one divides the other", 4, 64, 4},
    {"equal positive", 7, 7, 7},
    {"equal negative", -7, -7, 7},
    {"two zeros", 0, 0, 0},
    {"ones", 1, 1, 1},
    {"INT_MAX twice", INT_MAX, INT_MAX, INT_MAX},
    {"INT_MAX and 1", INT_MAX, 1, 1},
    {"INT_MAX and -INT_MAX", INT_MAX, -INT_MAX, INT_MAX},
    {"Fibonacci neighbours", 1836311903, 1134903170, 1},
    {"INT_MIN and 6", INT_MIN, 6, 2},
    {"6 and INT_MIN", 6, INT_MIN, 2},
    {"INT_MIN and INT_MAX", INT_MIN, INT_MAX, 1},
    {"INT_MIN and 2^30", INT_MIN, 1 << 30, 1 << 30},
    {"INT_MIN and -2^30", INT_MIN, -(1 << 30), 1 << 30},
    {"INT_MIN and -1", INT_MIN, -1, 1},
    {"INT_MIN and 3 * 2^29", INT_MIN, 3 << 29, 1 << 29},
    {"powers of two", 1 << 20, 1 << 7, 1 << 7},
    {"odd parts differ, twos shared", 3 << 12, 5 << 9, 1 << 9},
    // 2^31 does not fit: the contract answers INT_MIN.
    {"INT_MIN twice", INT_MIN, INT_MIN, INT_MIN},
    {"INT_MIN and 0", INT_MIN, 0, INT_MIN},
    {"0 and INT_MIN", 0, INT_MIN, INT_MIN},
};

std::string describe(const char* function, const char* name, int a, int b, int actual, int expected)
{
    // The std::string made from name comes first so that each + joins strings; two bare char
    // pointers could not be added.
    return std::string(name) + ": " + function + "(" + std::to_string(a) + ", " + std::to_string(b)
           + ") = " + std::to_string(actual) + ", expected " + std::to_string(expected);
}

void testGCDTable()
{
    for (const GCDCase& row : gcdCases) {
        const int actual = computeGCD(row.a, row.b);
        CHECK_ROW(actual == row.expected,
                  describe("computeGCD", row.name, row.a, row.b, actual, row.expected));
    }
}

// Widens before negating, since INT_MIN's magnitude, 2147483648, fits 64 bits but no int.
std::int64_t magnitude(int value)
{
    return value < 0 ? -static_cast<std::int64_t>(value) : value;
}

// Agrees with std::gcd of the magnitudes on many pairs; a shared factor, with a power of two up
// to 2^20 in it, keeps answers above 1.
void testGCDMatchesStdGcd()
{
    // The fixed seed repeats the same draws on every run with one standard library, so a reported
    // pair can be reproduced.
    std::mt19937 generator(20261215U);
    // INT_MIN is left out: paired with 0 its answer would be 2^31, which the cast of the expected
    // value to int cannot hold.
    std::uniform_int_distribution<int> anyInt(INT_MIN + 1, INT_MAX);
    std::uniform_int_distribution<int> factor(1, 1000);
    std::uniform_int_distribution<int> twos(0, 20);
    int mismatches = 0;
    for (int draw = 0; draw < 200000 && mismatches < 10; ++draw) {
        // At most 1000 * 2^20 = 1048576000, so the shift stays within int.
        const int shared = factor(generator) << twos(generator);
        // Division truncates toward zero, so the multiple is never larger in magnitude than the
        // draw and cannot overflow: with shared 12, a draw of -31 becomes -24. A draw smaller than
        // shared becomes 0, so zeros are covered too.
        const int a = anyInt(generator) / shared * shared;
        const int b = anyInt(generator) / shared * shared;
        const auto expected = static_cast<int>(std::gcd(magnitude(a), magnitude(b)));
        const int actual = computeGCD(a, b);
        if (actual != expected) {
            ++mismatches;
            CHECK_ROW(false, describe("computeGCD", "random pair", a, b, actual, expected));
        }
    }
    // Records a result even when no pair differs, as the loop reports mismatches alone and stops
    // at ten.
    CHECK_ROW(mismatches == 0, "random pairs agree with std::gcd");
}

// euclidGCD: the pairs its loop passes through on the program's case, one zero, two zeros,
// equal values, the largest int; a negative argument, outside its domain, ends at once.
const GCDCase euclidCases[] = {
    {"the program's pair", 10, 15, 5},
    {"after 15 mod 10", 10, 5, 5},
    {"after 10 mod 5", 0, 5, 5},
    {"zero second", 5, 0, 5},
    {"two zeros", 0, 0, 0},
    {"equal values", 9, 9, 9},
    {"INT_MAX twice", INT_MAX, INT_MAX, INT_MAX},
    {"INT_MAX and 0", INT_MAX, 0, INT_MAX},
    {"coprime", 8, 15, 1},
    {"negative first", -4, 6, -1},
    {"negative second", 6, -4, -1},
    {"INT_MIN and -1", INT_MIN, -1, -1},
    {"INT_MIN and 0", INT_MIN, 0, -1},
};

// Calls the loop directly, because computeGCD strips the signs first and would never show the -1
// for a negative argument.
void testEuclidTable()
{
    for (const GCDCase& row : euclidCases) {
        const int actual = euclidGCD(row.a, row.b);
        CHECK_ROW(actual == row.expected,
                  describe("euclidGCD", row.name, row.a, row.b, actual, row.expected));
    }
}

const NamedTest tests[] = {
    {"gcd table", testGCDTable},
    {"euclidGCD table", testEuclidTable},
    {"gcd agrees with std::gcd", testGCDMatchesStdGcd},
};

}  // namespace

// std::size takes the count from the array, so a test added to it needs no number changed here.
const TableSuite tableSuite{"computeGCD", tests, std::size(tests)};
