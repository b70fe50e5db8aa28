# Sources and tests of this area: target_sources(lumivane_jobs PRIVATE ...) and lumivane_jobs_test(...).
target_sources(lumivane_jobs PRIVATE calibration.cpp dark_frames.cpp fingerprint.cpp)
lumivane_jobs_test(jobs_calibration_test "jobs" tests/calibration_test.cpp)
lumivane_jobs_test(jobs_fingerprint_test "jobs" tests/fingerprint_test.cpp)
# Loads darks from several threads at once, so "engine" too.
lumivane_jobs_test(jobs_dark_frames_test "jobs;engine" tests/dark_frames_test.cpp)
