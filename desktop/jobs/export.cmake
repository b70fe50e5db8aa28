# Sources and tests of this area: target_sources(lumivane_jobs PRIVATE ...) and lumivane_jobs_test(...).
target_sources(lumivane_jobs PRIVATE export.cpp)
lumivane_jobs_test(jobs_export_test "jobs" tests/export_test.cpp)
