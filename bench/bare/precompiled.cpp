// An empty unit: it carries the precompiled header the benchmarks reuse in the suites' build.
