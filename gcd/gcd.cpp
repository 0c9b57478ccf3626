// Greatest common divisor by Euclid's remainder loop, on unsigned magnitudes so that INT_MIN
// needs no negation that overflows.
#include "gcd.h"

#include <climits>
#include <cstdint>

namespace {

std::uint32_t magnitude(int value)
{
    const auto bits = static_cast<std::uint32_t>(value);
    return value < 0 ? 0U - bits : bits;
}

// The remainder loop: reduces the larger by the smaller until one is 0, then returns the other.
// Only the operand just reduced can have become 0, so only it is tested.
std::uint32_t euclidGCD(std::uint32_t a, std::uint32_t b)
{
    if (a == 0 || b == 0) {
        return a > b ? a : b;
    }
    for (;;) {
        if (a > b) {
            a %= b;
            if (a == 0) {
                return b;
            }
        } else {
            b %= a;
            if (b == 0) {
                return a;
            }
        }
    }
}

}  // namespace

int computeGCD(int a, int b)
{
    const std::uint32_t divisor = euclidGCD(magnitude(a), magnitude(b));
    // Only 2^31 exceeds INT_MAX; it comes back as INT_MIN, the int of the same bit pattern.
    return divisor > INT_MAX ? INT_MIN : static_cast<int>(divisor);
}
