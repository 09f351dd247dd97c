// What every benchmark case shares: the project's path and the raw library's path run on the same data
// in the same run, alternately, so that both meet the same load on a shared machine; the case reports
// both times and their ratio as counters:
//
//   ours   seconds per operation of the project's path
//   raw    seconds per operation of the raw library's path
//   ratio  ours / raw (below 1: faster than raw; for a throughput case, 1/ratio is ours as a share of raw)
//
// A case is a function registered with BENCHMARK() that builds its data and then calls compare():
//
//   void BM_Something(benchmark::State& state)
//   {
//       const Data data = makeData();
//       Bench::compare(state, [&] { ours(data); }, [&] { raw(data); });
//   }
//   BENCHMARK(BM_Something);
//
// A side may return what it built (a movable value): the value is dropped only after that side's time
// is taken, so that checking and tearing down the result stay out of the operation's figure.
//
// A case that needs a second process registers a child role (Bench::ChildRole) and starts it with
// Bench::startChild().
#pragma once

#include <benchmark/benchmark.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace Bench {

struct CompareOptions {
    // Operations per timed sample: short operations are timed in batches, so the clock's own cost
    // stays out of the figure.
    std::int64_t batch = 1;
    // The iteration's time is ours alone (the case registers UseManualTime()), so that the case's
    // time and its fitted complexity are the project's path's, not the sum of both sides.
    bool oursIsIterationTime = false;
};

// Adds the counters ours, raw and ratio to the case's result.
void reportPair(benchmark::State& state, double oursSeconds, double rawSeconds, double operations);

// Seconds that a batch of calls of one side takes; what the calls return is dropped after the clock stops.
template <typename Side> double timeBatch(Side& side, std::int64_t batch)
{
    using Clock = std::chrono::steady_clock;
    using Built = decltype(side());
    if constexpr (std::is_void<Built>::value) {
        const auto start = Clock::now();
        for (std::int64_t i = 0; i < batch; ++i)
            side();
        return std::chrono::duration<double>(Clock::now() - start).count();
    } else {
        std::vector<Built> built;
        built.reserve(static_cast<std::size_t>(batch));
        const auto start = Clock::now();
        for (std::int64_t i = 0; i < batch; ++i)
            built.push_back(side());
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
}

template <typename Ours, typename Raw>
void compare(benchmark::State& state, Ours&& ours, Raw&& raw, CompareOptions options = {})
{
    double oursSeconds = 0;
    double rawSeconds = 0;
    bool oursFirst = false;
    for (auto _ : state) {
        // The order alternates, so neither side always meets the caches the other left.
        oursFirst = !oursFirst;
        double oursThisTime = 0;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == oursFirst)
                oursThisTime = timeBatch(ours, options.batch);
            else
                rawSeconds += timeBatch(raw, options.batch);
        }
        oursSeconds += oursThisTime;
        if (options.oursIsIterationTime)
            state.SetIterationTime(oursThisTime);
    }
    reportPair(state, oursSeconds, rawSeconds, static_cast<double>(state.iterations()) * options.batch);
}

// A fresh folder for this run, removed at exit. The program's home and XDG folders point into it
// (useScratchHome), so that no case touches the user's own files; a child process shares its parent's.
const std::string& scratchFolder();
void useScratchHome();

// A role this program plays when started as another case's second process. The role's function gets
// the descriptor of a socket connected to the starting process and returns the exit code.
class ChildRole {
public:
    ChildRole(const char* name, std::function<int(int socket)> run);
};

// Runs the role named on the command line (--bench-child=<name> <socket>), if any; true when one ran,
// with its exit code in code.
bool runChildRole(int argc, char** argv, int& code);

struct Child {
    pid_t pid = -1;
    // The parent's end of the socket pair shared with the child.
    int socket = -1;
};

// Starts this program again in the given role; the child ends with its parent.
Child startChild(const std::string& role);
// Closes the parent's end and waits for the child to end (killing it if it does not within a second).
void stopChild(Child& child);

} // namespace Bench
