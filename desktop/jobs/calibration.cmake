# Sources and tests of this area: target_sources(lumivane_jobs PRIVATE ...) and lumivane_jobs_test(...).
target_sources(lumivane_jobs PRIVATE calibration.cpp)
lumivane_jobs_test(jobs_calibration_test "jobs" tests/calibration_test.cpp)
