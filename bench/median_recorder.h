#pragma once

// What the comparing benchmarks share: the median CPU time of each benchmark by function name, and
// the "goal:" line that CI reads.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace doz::bench {

// Processor time rather than wall time, so that other work on a shared machine disturbs a ratio less;
// a benchmark that times its own steps reports the time it measured.
class MedianRecorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            if (r.aggregate_name == "median")
                perIteration[r.run_name.function_name] = r.run_name.time_type == "manual_time" ? r.GetAdjustedRealTime()
                                                                                               : r.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perIteration;
};

// Prints "goal: <name> <part/whole> x limit <limit> pass|miss"; a missing measure is a miss.
inline bool ratioGoal(const char *name, double part, double whole, double limit, int precision = 2)
{
    const double ratio = whole > 0 ? part / whole : 0;
    const bool pass = part > 0 && whole > 0 && ratio <= limit;
    std::printf("goal: %s %.*f x limit %g %s\n", name, precision, ratio, limit, pass ? "pass" : "miss");
    return pass;
}

} // namespace doz::bench
