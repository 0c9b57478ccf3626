// Greatest common divisor by Euclid's remainder loop, on the magnitudes of the arguments.
#include "gcd.h"

#include <climits>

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
    if (a != INT_MIN && b != INT_MIN) {
        // Every other value's negation fits.
        return euclidGCD(a < 0 ? -a : a, b < 0 ? -b : b);
    }
    // INT_MIN's magnitude, 2^31, fits no int. The loop's first step (the larger mod the smaller:
    // 2^31 mod the other magnitude) is taken here in unsigned arithmetic, so that the loop starts
    // on two values that fit.
    constexpr unsigned intMinMagnitude = 2147483648U;
    const auto other = static_cast<unsigned>(a == INT_MIN ? b : a);
    const unsigned otherMagnitude = static_cast<int>(other) < 0 ? 0U - other : other;
    if (otherMagnitude == 0 || otherMagnitude == intMinMagnitude) {
        // The answer is 2^31 itself: it comes back as INT_MIN, the int of its bit pattern.
        return INT_MIN;
    }
    const auto remainder = static_cast<int>(intMinMagnitude % otherMagnitude);
    const auto magnitude = static_cast<int>(otherMagnitude);
    return a == INT_MIN ? euclidGCD(remainder, magnitude) : euclidGCD(magnitude, remainder);
}
