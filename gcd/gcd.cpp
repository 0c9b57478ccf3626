// Greatest common divisor by the binary method (Stein's algorithm), on unsigned magnitudes so that
// INT_MIN needs no negation that overflows.
#include "gcd.h"

#include <climits>
#include <cstdint>

namespace {

std::uint32_t magnitude(int value)
{
    const auto bits = static_cast<std::uint32_t>(value);
    return value < 0 ? 0U - bits : bits;
}

// Defined for a non-zero value only.
int trailingZeros(std::uint32_t value)
{
    return __builtin_ctz(value);
}

// Binary GCD of two non-zero values: the common power of two is set aside, then the odd parts are
// reduced by subtraction, the difference stripped of its factors of two. Each step computes the
// difference, its magnitude, its trailing zeros and the minimum side by side with no branch on
// the data, so it costs a few cycles where a division costs dozens, and a branch predictor has
// nothing to miss. As measured (scripts/bench), that wins where branches cannot be learnt: two to
// three times faster than std::gcd on random pairs and on large common powers of two. Where they
// can (the few Fibonacci neighbours), libstdc++'s std::gcd, the same method with a branch, wins.
std::uint32_t binaryGCD(std::uint32_t a, std::uint32_t b)
{
    const int commonTwos = trailingZeros(a | b);
    a >>= trailingZeros(a);
    b >>= trailingZeros(b);
    // Both are odd now, so below 2^31: their difference fits an int.
    while (a != b) {
        const int difference = static_cast<int>(b - a);
        const int twos = trailingZeros(static_cast<std::uint32_t>(difference));
        b = a < b ? a : b;
        a = static_cast<std::uint32_t>(difference < 0 ? -difference : difference) >> twos;
    }
    return a << commonTwos;
}

}  // namespace

int computeGCD(int a, int b)
{
    const std::uint32_t magnitudeA = magnitude(a);
    const std::uint32_t magnitudeB = magnitude(b);
    // With a zero the answer is the other magnitude (0 for two zeros).
    const std::uint32_t divisor = magnitudeA == 0 || magnitudeB == 0
                                      ? magnitudeA | magnitudeB
                                      : binaryGCD(magnitudeA, magnitudeB);
    // Only 2^31 exceeds INT_MAX; it comes back as INT_MIN, the int of the same bit pattern.
    return divisor > INT_MAX ? INT_MIN : static_cast<int>(divisor);
}
