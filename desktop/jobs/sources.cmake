# Sources and tests of this area: target_sources(lumivane_jobs PRIVATE ...) and lumivane_jobs_test(...).
target_sources(lumivane_jobs PRIVATE sources.cpp)
lumivane_jobs_test(jobs_sources_test "jobs" tests/sources_test.cpp)
