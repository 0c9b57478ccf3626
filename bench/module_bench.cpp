// computeContrib beside its floor (the bare loop it is defined by) and the standard library;
// computeGCD beside its peers (the bare remainder loop, std::gcd and Boost's gcd). Each "vs_..."
// counter is the subject's time over the other's on the same input, both timed in alternating
// rounds inside the benchmark so that they share machine state.
#include "gcd.h"
#include "quota.h"

#include <benchmark/benchmark.h>
#include <boost/integer/common_factor_rt.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace {

// The median, over a few alternating rounds, of subject time / other time for the same work.
template <typename Subject, typename Other>
double timeRatio(Subject subject, Other other, std::int64_t repetitions)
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
        ratio = subjectSeconds / secondsFor(other);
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
            timeRatio(subject, callWith(dependentAdditions), repetitionsFor(perCall));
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

enum InputSet : std::uint8_t { randomPairs, smallValues, fibonacciNeighbours, commonPowersOfTwo };
constexpr std::size_t pairCount = 4096;

Pair fibonacciPair(std::size_t index)
{
    std::array<int, 47> fibonacci{0, 1};
    for (std::size_t next = 2; next < fibonacci.size(); ++next) {
        fibonacci[next] = fibonacci[next - 1] + fibonacci[next - 2];
    }
    // The largest neighbours, where Euclid takes the most steps.
    const std::size_t top = fibonacci.size() - 1 - (index % 8);
    return {fibonacci[top], fibonacci[top - 1]};
}

// Odd multiples of one power of two from 2^10 to 2^20, each below 2^31.
Pair powersOfTwoPair(std::mt19937& generator)
{
    const int twos = std::uniform_int_distribution<int>(10, 20)(generator);
    std::uniform_int_distribution<int> odd(0, (1 << (30 - twos)) - 1);
    return {(2 * odd(generator) + 1) << twos, (2 * odd(generator) + 1) << twos};
}

// The pairs of a set, shuffled so that no branch predictor can learn their order.
std::vector<Pair> pairsOf(std::int64_t set)
{
    std::mt19937 generator(7);
    std::uniform_int_distribution<int> any(1, INT32_MAX);
    std::uniform_int_distribution<int> small(1, 100);
    std::vector<Pair> pairs(pairCount);
    for (std::size_t index = 0; index < pairs.size(); ++index) {
        switch (set) {
        case randomPairs:
            pairs[index] = {any(generator), any(generator)};
            break;
        case smallValues:
            pairs[index] = {small(generator), small(generator)};
            break;
        case fibonacciNeighbours:
            pairs[index] = fibonacciPair(index);
            break;
        default:
            pairs[index] = powersOfTwoPair(generator);
        }
    }
    std::shuffle(pairs.begin(), pairs.end(), generator);
    return pairs;
}

// The floor: the bare remainder loop, on the same non-negative input.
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

int standardGCD(int a, int b)
{
    return std::gcd(a, b);
}

int boostGCD(int a, int b)
{
#ifdef __clang_analyzer__
    // clang-tidy's analyzer follows Boost's INT_MIN path into a remainder by zero, an input this
    // benchmark never gives; it reads the standard one in its place.
    return std::gcd(a, b);
#else
    return boost::integer::gcd(a, b);
#endif
}

using GCDFunction = int (*)(int a, int b);

// The peers a caller could pick instead of computeGCD; its goals are set against the fastest.
struct Peer {
    const char* counter;
    GCDFunction function;
};
const std::array<Peer, 3> gcdPeers{
    {{"vs_floor", bareRemainderLoop}, {"vs_std_gcd", standardGCD}, {"vs_boost_gcd", boostGCD}}};

void benchmarkGCD(benchmark::State& state, GCDFunction gcd)
{
    const std::vector<Pair> pairs = pairsOf(state.range(0));
    // Subject and peers are called alike, through a pointer, so that only the function differs.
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
    if (gcd == computeGCD) {
        for (const Peer& peer : gcdPeers) {
            state.counters[peer.counter] =
                timeRatio(subject, callWith(peer.function), repetitionsFor(100e-6));
        }
    }
}

void gcdSets(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgName("set")
        ->Arg(randomPairs)
        ->Arg(smallValues)
        ->Arg(fibonacciNeighbours)
        ->Arg(commonPowersOfTwo);
}

BENCHMARK_CAPTURE(benchmarkGCD, floor, bareRemainderLoop)->Apply(gcdSets);
BENCHMARK_CAPTURE(benchmarkGCD, computeGCD, computeGCD)->Apply(gcdSets);
BENCHMARK_CAPTURE(benchmarkGCD, std_gcd, standardGCD)->Apply(gcdSets);
BENCHMARK_CAPTURE(benchmarkGCD, boost_gcd, boostGCD)->Apply(gcdSets);

}  // namespace

BENCHMARK_MAIN();
