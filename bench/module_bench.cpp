// computeContrib beside its floor (the bare loop it is defined by) and the standard library;
// computeGCD beside its peers (the bare remainder loop, std::gcd and Boost's gcd). Each "vs_..."
// counter is the subject's time over the other's on the same input, both timed in alternating
// rounds inside the benchmark so that they share machine state.
#include "contrib_inputs.h"
#include "gcd.h"
#include "gcd_inputs.h"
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

using contrib_inputs::dependentAdditions;
using contrib_inputs::paymentsOf;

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

using gcd_inputs::GCDFunction;
using gcd_inputs::Pair;
using gcd_inputs::pairsOf;

// The peers as counters of computeGCD's benchmark.
struct Peer {
    const char* counter;
    GCDFunction function;
};
const std::array<Peer, 3> gcdPeers{{{"vs_floor", gcd_inputs::bareRemainderLoop},
                                    {"vs_std_gcd", gcd_inputs::standardGCD},
                                    {"vs_boost_gcd", gcd_inputs::boostGCD}}};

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
        ->Arg(gcd_inputs::randomPairs)
        ->Arg(gcd_inputs::smallValues)
        ->Arg(gcd_inputs::fibonacciNeighbours)
        ->Arg(gcd_inputs::commonPowersOfTwo);
}

BENCHMARK_CAPTURE(benchmarkGCD, floor, gcd_inputs::bareRemainderLoop)->Apply(gcdSets);
BENCHMARK_CAPTURE(benchmarkGCD, computeGCD, computeGCD)->Apply(gcdSets);
BENCHMARK_CAPTURE(benchmarkGCD, std_gcd, gcd_inputs::standardGCD)->Apply(gcdSets);
BENCHMARK_CAPTURE(benchmarkGCD, boost_gcd, gcd_inputs::boostGCD)->Apply(gcdSets);

}  // namespace

BENCHMARK_MAIN();
