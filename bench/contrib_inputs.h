// The payments that computeContrib is measured on, and its floor, shared by the benchmarks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace contrib_inputs {

inline std::vector<double> paymentsOf(std::int64_t count)
{
    std::mt19937_64 generator(42);
    std::uniform_real_distribution<double> amount(0.0, 1000.0);
    std::vector<double> payments(static_cast<std::size_t>(count));
    std::generate(payments.begin(), payments.end(), [&] { return amount(generator); });
    return payments;
}

// The floor: one dependent double addition per payment, strictly in order.
[[gnu::noinline]] inline double dependentAdditions(const double* payments, int count)
{
    double sum = 0.0;
    for (int index = 0; index < count; ++index) {
        sum += payments[index];
    }
    return sum;
}

}  // namespace contrib_inputs
