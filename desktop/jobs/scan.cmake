# Sources and tests of this area: target_sources(lumivane_jobs PRIVATE ...) and lumivane_jobs_test(...).
target_sources(lumivane_jobs PRIVATE scan.cpp)
lumivane_jobs_test(jobs_scan_test "jobs" tests/scan_test.cpp)
