// computeContrib and computeGCD beside their floors (the bare loops they are defined by) and the
// standard library. Each benchmark's "vs_floor" counter is its time over the floor's on the same
// input, both timed in alternating rounds inside the benchmark so that they share machine state.
#include "gcd.h"
#include "quota.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace {

// The median, over a few alternating rounds, of subject time / floor time for the same work.
template <typename Subject, typename Floor>
double ratioToFloor(Subject subject, Floor floor, std::int64_t repetitions)
{
    using Clock = std::chrono::steady_clock;
    const auto secondsFor = [repetitions](auto work) {
        const auto start = Clock::now();
        for (std::int64_t round = 0; round < repetitions; ++round) {
            work();
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    std::array<double, 7> ratios{};
    for (double& ratio : ratios) {
        const double subjectSeconds = secondsFor(subject);
        ratio = subjectSeconds / secondsFor(floor);
    }
    std::nth_element(ratios.begin(), ratios.begin() + (ratios.size() / 2), ratios.end());
    return ratios[ratios.size() / 2];
}

// Repetitions for a ratio round of about 20 ms, from the time of one call.
std::int64_t repetitionsFor(double secondsPerCall)
{
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(0.02 / secondsPerCall));
}

// ---- computeContrib ----

std::vector<double> paymentsOf(std::int64_t count)
{
    std::mt19937_64 generator(42);
    std::uniform_real_distribution<double> amount(0.0, 1000.0);
    std::vector<double> payments(static_cast<std::size_t>(count));
    std::generate(payments.begin(), payments.end(), [&] { return amount(generator); });
    return payments;
}

// The floor: one dependent double addition per payment, strictly in order.
[[gnu::noinline]] double dependentAdditions(const double* payments, int count)
{
    double sum = 0.0;
    for (int index = 0; index < count; ++index) {
        sum += payments[index];
    }
    return sum;
}

using SumFunction = double (*)(const double* payments, int count);

void benchmarkSum(benchmark::State& state, SumFunction sum)
{
    const std::vector<double> payments = paymentsOf(state.range(0));
    const auto count = static_cast<int>(payments.size());
    // Subject and floor are called alike, through a pointer, so that only the function differs.
    const auto callWith = [&payments, count](SumFunction function) {
        return [&payments, count, function] {
            SumFunction opaque = function;  // no call may be resolved at compile time
            benchmark::DoNotOptimize(opaque);
            benchmark::DoNotOptimize(opaque(payments.data(), count));
        };
    };
    const auto subject = callWith(sum);
    // The loop variable only drives Google Benchmark's timing loop.
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        subject();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    if (sum != dependentAdditions) {
        const double perCall = 1e-9 * static_cast<double>(state.range(0));
        state.counters["vs_floor"] =
            ratioToFloor(subject, callWith(dependentAdditions), repetitionsFor(perCall));
    }
}

double contribOfPayments(const double* payments, int count)
{
    return computeContrib(100000.0, 'S', payments, count);
}

double accumulatePayments(const double* payments, int count)
{
    return std::accumulate(payments, payments + count, 0.0);
}

BENCHMARK_CAPTURE(benchmarkSum, floor, dependentAdditions)->Arg(5)->Arg(1000)->Arg(1000000);
BENCHMARK_CAPTURE(benchmarkSum, computeContrib, contribOfPayments)->Arg(5)->Arg(1000)->Arg(1000000);
BENCHMARK_CAPTURE(benchmarkSum, std_accumulate, accumulatePayments)
    ->Arg(5)
    ->Arg(1000)
    ->Arg(1000000);

// ---- computeGCD ----

struct Pair {
    int a;
    int b;
};

enum InputSet : std::uint8_t { randomPairs, smallValues, fibonacciNeighbours };
constexpr std::size_t pairCount = 4096;

std::vector<Pair> pairsOf(std::int64_t set)
{
    std::mt19937 generator(7);
    std::uniform_int_distribution<int> any(1, INT32_MAX);
    std::uniform_int_distribution<int> small(1, 100);
    std::vector<Pair> pairs(pairCount);
    std::array<int, 47> fibonacci{0, 1};
    for (std::size_t index = 2; index < fibonacci.size(); ++index) {
        fibonacci[index] = fibonacci[index - 1] + fibonacci[index - 2];
    }
    for (std::size_t index = 0; index < pairs.size(); ++index) {
        switch (set) {
        case randomPairs:
            pairs[index] = {any(generator), any(generator)};
            break;
        case smallValues:
            pairs[index] = {small(generator), small(generator)};
            break;
        default: {  // the largest neighbours, where Euclid takes the most steps
            const std::size_t top = fibonacci.size() - 1 - (index % 8);
            pairs[index] = {fibonacci[top], fibonacci[top - 1]};
        }
        }
    }
    return pairs;
}

// The floor: the remainder loop computeGCD is defined by, bare, on the same non-negative input.
[[gnu::noinline]] int bareRemainderLoop(int a, int b)
{
    while (a != 0 && b != 0) {
        if (a > b) {
            a %= b;
        } else {
            b %= a;
        }
    }
    return a > b ? a : b;
}

using GCDFunction = int (*)(int a, int b);

void benchmarkGCD(benchmark::State& state, GCDFunction gcd)
{
    const std::vector<Pair> pairs = pairsOf(state.range(0));
    // Subject and floor are called alike, through a pointer, so that only the function differs.
    const auto callWith = [&pairs](GCDFunction function) {
        return [&pairs, function] {
            GCDFunction opaque = function;  // no call may be resolved at compile time
            benchmark::DoNotOptimize(opaque);
            int total =
                std::accumulate(pairs.begin(), pairs.end(), 0, [opaque](int sum, const Pair& pair) {
                    return sum + opaque(pair.a, pair.b);
                });
            benchmark::DoNotOptimize(total);
        };
    };
    const auto subject = callWith(gcd);
    // The loop variable only drives Google Benchmark's timing loop.
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        subject();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pairs.size()));
    if (gcd != bareRemainderLoop) {
        state.counters["vs_floor"] =
            ratioToFloor(subject, callWith(bareRemainderLoop), repetitionsFor(100e-6));
    }
}

int standardGCD(int a, int b)
{
    return std::gcd(a, b);
}

void gcdSets(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgName("set")->Arg(randomPairs)->Arg(smallValues)->Arg(fibonacciNeighbours);
}

BENCHMARK_CAPTURE(benchmarkGCD, floor, bareRemainderLoop)->Apply(gcdSets);
BENCHMARK_CAPTURE(benchmarkGCD, computeGCD, computeGCD)->Apply(gcdSets);
BENCHMARK_CAPTURE(benchmarkGCD, std_gcd, standardGCD)->Apply(gcdSets);

}  // namespace

BENCHMARK_MAIN();
