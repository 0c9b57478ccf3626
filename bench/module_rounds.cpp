// The module functions' figures that scripts/bench judges, as JSON on standard output.
//
//   module_rounds            computeGCD against each peer on each input set, in paired,
//                            interleaved rounds; computeContrib's time per payment beside the
//                            dependent additions (reported, not judged: its goal is counted in
//                            instructions)
//   module_rounds call FUNCTION COUNT
//                            one call of FUNCTION (computeContrib or additions) on COUNT payments,
//                            for valgrind to count its instructions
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

void measureSet(std::size_t set)
{
    const std::vector<Pair> pairs = gcd_inputs::pairsOf(static_cast<std::int64_t>(set));
    secondsFor(computeGCD, pairs, 10);  // warm up
    const int passes =
        std::max(1, static_cast<int>(secondsPerTiming / secondsFor(computeGCD, pairs, 1)));
    const double calls = static_cast<double>(passes) * static_cast<double>(pairs.size());
    std::vector<std::vector<double>> ratios(gcd_inputs::peers.size());
    std::vector<std::vector<double>> nanoseconds(gcd_inputs::peers.size() + 1);
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t peer = 0; peer < gcd_inputs::peers.size(); ++peer) {
            const GCDFunction other = gcd_inputs::peers[peer].function;
            const double subjectFirst = secondsFor(computeGCD, pairs, passes);
            const double otherFirst = secondsFor(other, pairs, passes);
            const double otherSecond = secondsFor(other, pairs, passes);
            const double subjectSecond = secondsFor(computeGCD, pairs, passes);
            ratios[peer].push_back((subjectFirst + subjectSecond) / (otherFirst + otherSecond));
            nanoseconds[0].push_back(1e9 * (subjectFirst + subjectSecond) / (2 * calls));
            nanoseconds[peer + 1].push_back(1e9 * (otherFirst + otherSecond) / (2 * calls));
        }
    }
    std::printf(R"({"name": "%s", "ns_per_call": {)", gcd_inputs::setNames[set]);
    printSpread("computeGCD", spreadOf(nanoseconds[0]));
    for (std::size_t peer = 0; peer < gcd_inputs::peers.size(); ++peer) {
        std::printf(", ");
        printSpread(gcd_inputs::peers[peer].name, spreadOf(nanoseconds[peer + 1]));
    }
    std::printf(R"(}, "ratio": {)");
    for (std::size_t peer = 0; peer < gcd_inputs::peers.size(); ++peer) {
        std::printf("%s", peer == 0 ? "" : ", ");
        printSpread(gcd_inputs::peers[peer].name, spreadOf(ratios[peer]));
    }
    std::printf("}}");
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
    if (argc != 1) {
        std::fprintf(stderr, "usage: module_rounds [call FUNCTION COUNT]\n");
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
