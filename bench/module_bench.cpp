// computeContrib beside its floor (the bare loop it is defined by) and the standard library;
// computeGCD beside its floor (the bare remainder loop on the same magnitudes) and its peers
// (std::gcd and Boost's gcd), on each input set. bench/module_cost.py has Google Benchmark time
// them (repeated, interleaved, medians), and has valgrind count the instructions of the one-pass
// benchmarks (named .../iterations:1): scripts/bench judges the goals on those counts, which
// repeat on a shared machine.
#include "contrib_inputs.h"
#include "gcd.h"
#include "gcd_inputs.h"
#include "quota.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace {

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
}

double contribOfPayments(const double* payments, int count)
{
    return computeContrib(100000.0, 'S', payments, count);
}

double accumulatePayments(const double* payments, int count)
{
    return std::accumulate(payments, payments + count, 0.0);
}

constexpr std::int64_t paymentCount = 1000000;

BENCHMARK_CAPTURE(benchmarkSum, floor, dependentAdditions)->Arg(paymentCount);
BENCHMARK_CAPTURE(benchmarkSum, computeContrib, contribOfPayments)->Arg(paymentCount);
BENCHMARK_CAPTURE(benchmarkSum, std_accumulate, accumulatePayments)->Arg(paymentCount);
// One call each, for valgrind to count.
BENCHMARK_CAPTURE(benchmarkSum, floor, dependentAdditions)->Arg(paymentCount)->Iterations(1);
BENCHMARK_CAPTURE(benchmarkSum, computeContrib, contribOfPayments)
    ->Arg(paymentCount)
    ->Iterations(1);

// ---- computeGCD ----

using gcd_inputs::GCDFunction;
using gcd_inputs::Pair;
using gcd_inputs::pairsOf;

// The floor is given the pairs' magnitudes, on which alone its loop is sure to end.
enum class Given : std::uint8_t { pairs, magnitudes };

void benchmarkGCD(benchmark::State& state, GCDFunction gcd, Given given)
{
    const std::vector<Pair> signedPairs = pairsOf(state.range(0));
    const std::vector<Pair> pairs =
        given == Given::magnitudes ? gcd_inputs::magnitudesOf(signedPairs) : signedPairs;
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
}

void gcdSets(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgName("set")
        ->Arg(gcd_inputs::randomPairs)
        ->Arg(gcd_inputs::smallValues)
        ->Arg(gcd_inputs::fibonacciNeighbours)
        ->Arg(gcd_inputs::commonPowersOfTwo);
}

BENCHMARK_CAPTURE(benchmarkGCD, floor, gcd_inputs::bareRemainderLoop, Given::magnitudes)
    ->Apply(gcdSets);
BENCHMARK_CAPTURE(benchmarkGCD, computeGCD, computeGCD, Given::pairs)->Apply(gcdSets);
BENCHMARK_CAPTURE(benchmarkGCD, std_gcd, gcd_inputs::standardGCD, Given::pairs)->Apply(gcdSets);
BENCHMARK_CAPTURE(benchmarkGCD, boost_gcd, gcd_inputs::boostGCD, Given::pairs)->Apply(gcdSets);
// One pass over each set, for valgrind to count.
BENCHMARK_CAPTURE(benchmarkGCD, floor, gcd_inputs::bareRemainderLoop, Given::magnitudes)
    ->Apply(gcdSets)
    ->Iterations(1);
BENCHMARK_CAPTURE(benchmarkGCD, computeGCD, computeGCD, Given::pairs)
    ->Apply(gcdSets)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
