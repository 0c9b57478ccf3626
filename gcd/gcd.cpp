// Greatest common divisor by Euclid's remainder loop, on the magnitudes of the arguments.
#include "gcd.h"

#include <climits>

namespace {

// 2^31, the magnitude of INT_MIN.
constexpr unsigned intMinMagnitude = 2147483648U;

unsigned magnitude(int value)
{
    const auto bits = static_cast<unsigned>(value);
    return value < 0 ? 0U - bits : bits;
}

// One argument is INT_MIN, whose magnitude no int holds. The loop's first step (2^31 mod the
// other magnitude, the larger mod the smaller) is taken here in unsigned arithmetic, so that the
// loop starts on two values that fit. An answer of 2^31 comes back as INT_MIN, its bit pattern.
int gcdWithIntMin(int a, int b)
{
    const unsigned other = magnitude(a == INT_MIN ? b : a);
    if (other == 0 || other == intMinMagnitude) {
        return INT_MIN;
    }
    const auto remainder = static_cast<int>(intMinMagnitude % other);
    const auto otherMagnitude = static_cast<int>(other);
    return a == INT_MIN ? euclidGCD(remainder, otherMagnitude)
                        : euclidGCD(otherMagnitude, remainder);
}

}  // namespace

int euclidGCD(int a, int b)
{
    // With a negative operand the remainders can keep the loop from ending.
    if (a < 0 || b < 0) {
        return -1;
    }
    while (a != 0 && b != 0) {
        if (a > b) {
            a %= b;
        } else {
            b %= a;
        }
    }
    // One of them is 0 now; equal, both are.
    return a > b ? a : b;
}

int computeGCD(int a, int b)
{
    if (a == INT_MIN || b == INT_MIN) {
        return gcdWithIntMin(a, b);
    }
    // Every other value's negation fits.
    return euclidGCD(a < 0 ? -a : a, b < 0 ? -b : b);
}
