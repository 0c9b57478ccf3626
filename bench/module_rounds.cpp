// The module functions' figures that scripts/bench judges, as JSON on standard output.
//
//   module_rounds            computeGCD against its floor (the bare remainder loop on the same
//                            magnitudes) and its peers on each input set, in paired, interleaved
//                            rounds; computeContrib's time per payment beside the dependent
//                            additions (reported, not judged: the goals are counted in
//                            instructions)
//   module_rounds call FUNCTION COUNT
//                            one call of FUNCTION (computeContrib or additions) on COUNT payments,
//                            for valgrind to count its instructions
//   module_rounds gcd FUNCTION SET
//                            FUNCTION (computeGCD or floor) once on each pair of input set SET
//                            (0 to 3), for valgrind to count its instructions
//
// A round times the subject, the peer, the peer again and the subject again (ABBA), each over
// the whole shuffled set repeated to about 2 ms, so that a drift of the machine's speed within
// the round cancels out; the ratio is the subject's two times over the peer's. Times are the
// thread's own CPU time, so that the time a busy machine gives to others is not counted; rounds
// are many and short, and the verdict is their median, so that a neighbour's burst (its traces
// in the caches) moves a few rounds, not the verdict. The process stays on one core.
#include "contrib_inputs.h"
#include "gcd.h"
#include "gcd_inputs.h"
#include "quota.h"

#include <ctime>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using gcd_inputs::GCDFunction;
using gcd_inputs::Pair;

constexpr int rounds = 41;
constexpr double secondsPerTiming = 0.002;
volatile int gcdSink;
volatile double sumSink;

// This thread's CPU time, in seconds.
double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + (1e-9 * static_cast<double>(now.tv_nsec));
}

// Seconds for `passes` passes over the pairs, the function called through a pointer that the
// compiler cannot see through.
double secondsFor(GCDFunction function, const std::vector<Pair>& pairs, int passes)
{
    GCDFunction volatile opaque = function;
    const double start = threadSeconds();
    int total = 0;
    for (int pass = 0; pass < passes; ++pass) {
        total = std::accumulate(
            pairs.begin(), pairs.end(), total,
            [&opaque](int sum, const Pair& pair) { return sum + opaque(pair.a, pair.b); });
    }
    gcdSink = total;
    return threadSeconds() - start;
}

struct Spread {
    double median;
    double low;   // the first quartile
    double high;  // the third quartile
};

Spread spreadOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const auto at = [&values](double fraction) {
        return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
    };
    return {at(0.5), at(0.25), at(0.75)};
}

void printSpread(const char* name, const Spread& spread)
{
    std::printf(R"("%s": {"median": %.6g, "low": %.6g, "high": %.6g})", name, spread.median,
                spread.low, spread.high);
}

// What computeGCD is timed against on one set: its floor on the magnitudes, then each peer on
// the same pairs as computeGCD.
struct Comparison {
    const char* name;
    GCDFunction function;
    const std::vector<Pair>* pairs;
};

std::vector<Comparison> comparisonsFor(const std::vector<Pair>& pairs,
                                       const std::vector<Pair>& magnitudes)
{
    std::vector<Comparison> comparisons{
        {"remainder loop", gcd_inputs::bareRemainderLoop, &magnitudes}};
    std::transform(gcd_inputs::peers.begin(), gcd_inputs::peers.end(),
                   std::back_inserter(comparisons), [&pairs](const gcd_inputs::Peer& peer) {
                       return Comparison{peer.name, peer.function, &pairs};
                   });
    return comparisons;
}

void measureSet(std::size_t set)
{
    const std::vector<Pair> pairs = gcd_inputs::pairsOf(static_cast<std::int64_t>(set));
    const std::vector<Pair> magnitudes = gcd_inputs::magnitudesOf(pairs);
    const std::vector<Comparison> comparisons = comparisonsFor(pairs, magnitudes);
    secondsFor(computeGCD, pairs, 10);  // warm up
    const int passes =
        std::max(1, static_cast<int>(secondsPerTiming / secondsFor(computeGCD, pairs, 1)));
    const double calls = static_cast<double>(passes) * static_cast<double>(pairs.size());
    std::vector<std::vector<double>> ratios(comparisons.size());
    std::vector<std::vector<double>> nanoseconds(comparisons.size() + 1);
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t other = 0; other < comparisons.size(); ++other) {
            const Comparison& comparison = comparisons[other];
            const double subjectFirst = secondsFor(computeGCD, pairs, passes);
            const double otherFirst = secondsFor(comparison.function, *comparison.pairs, passes);
            const double otherSecond = secondsFor(comparison.function, *comparison.pairs, passes);
            const double subjectSecond = secondsFor(computeGCD, pairs, passes);
            ratios[other].push_back((subjectFirst + subjectSecond) / (otherFirst + otherSecond));
            nanoseconds[0].push_back(1e9 * (subjectFirst + subjectSecond) / (2 * calls));
            nanoseconds[other + 1].push_back(1e9 * (otherFirst + otherSecond) / (2 * calls));
        }
    }
    std::printf(R"({"name": "%s", "ns_per_call": {)", gcd_inputs::setNames[set]);
    printSpread("computeGCD", spreadOf(nanoseconds[0]));
    for (std::size_t other = 0; other < comparisons.size(); ++other) {
        std::printf(", ");
        printSpread(comparisons[other].name, spreadOf(nanoseconds[other + 1]));
    }
    std::printf(R"(}, "ratio": {)");
    for (std::size_t other = 0; other < comparisons.size(); ++other) {
        std::printf("%s", other == 0 ? "" : ", ");
        printSpread(comparisons[other].name, spreadOf(ratios[other]));
    }
    std::printf("}}");
}

// FUNCTION once on each pair of a set, for valgrind: computeGCD on the pairs, the floor on their
// magnitudes.
int gcdOnSet(const std::string& function, int set)
{
    if (set < 0 || set >= static_cast<int>(gcd_inputs::setNames.size())) {
        std::fprintf(stderr, "module_rounds: no input set %d\n", set);
        return 64;
    }
    const std::vector<Pair> pairs = gcd_inputs::pairsOf(set);
    if (function == "computeGCD") {
        secondsFor(computeGCD, pairs, 1);
    } else if (function == "floor") {
        secondsFor(gcd_inputs::bareRemainderLoop, gcd_inputs::magnitudesOf(pairs), 1);
    } else {
        std::fprintf(stderr, "module_rounds: unknown function '%s'\n", function.c_str());
        return 64;
    }
    return 0;
}

using contrib_inputs::dependentAdditions;
using contrib_inputs::paymentsOf;

double contribOfPayments(const double* payments, int count)
{
    return computeContrib(100000.0, 'S', payments, count);
}

using SumFunction = double (*)(const double* payments, int count);

double nanosecondsPerPayment(SumFunction function, const std::vector<double>& payments)
{
    SumFunction volatile opaque = function;
    const auto count = static_cast<int>(payments.size());
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        const double start = threadSeconds();
        sumSink = opaque(payments.data(), count);
        times.push_back(threadSeconds() - start);
    }
    return 1e9 * spreadOf(times).median / static_cast<double>(count);
}

// One call, for valgrind; COUNT payments made before it.
int callOnce(const std::string& function, int count)
{
    const std::vector<double> payments = paymentsOf(count);
    if (function == "computeContrib") {
        sumSink = computeContrib(100000.0, 'S', payments.data(), count);
    } else if (function == "additions") {
        sumSink = dependentAdditions(payments.data(), count);
    } else {
        std::fprintf(stderr, "module_rounds: unknown function '%s'\n", function.c_str());
        return 64;
    }
    return 0;
}

void stayOnThisCore()
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    CPU_SET(sched_getcpu(), &cores);
    sched_setaffinity(0, sizeof(cores), &cores);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "call") == 0) {
        return callOnce(argv[2], std::atoi(argv[3]));
    }
    if (argc == 4 && std::strcmp(argv[1], "gcd") == 0) {
        return gcdOnSet(argv[2], std::atoi(argv[3]));
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: module_rounds [call FUNCTION COUNT | gcd FUNCTION SET]\n");
        return 64;
    }
    stayOnThisCore();
    std::printf(R"({"rounds": %d, "gcd": [)", rounds);
    for (std::size_t set = 0; set < gcd_inputs::setNames.size(); ++set) {
        std::printf("%s", set == 0 ? "" : ",\n");
        measureSet(set);
    }
    const std::vector<double> payments = paymentsOf(1000000);
    std::printf("],\n"
                R"("contrib_ns_per_payment": {"computeContrib": %.6g, "additions": %.6g}})"
                "\n",
                nanosecondsPerPayment(contribOfPayments, payments),
                nanosecondsPerPayment(dependentAdditions, payments));
    return 0;
}
