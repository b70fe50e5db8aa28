# Sources and tests of this area: target_sources(lumivane_jobs PRIVATE ...) and lumivane_jobs_test(...).
# The time-lapse jobs write their videos through the video sink.
target_sources(lumivane_jobs PRIVATE timelapse.cpp timelapse_cumulative.cpp timelapse_melt.cpp)
target_link_libraries(lumivane_jobs PUBLIC lumivane_video)

# Renders frames on the shared pool, so "engine" too.
lumivane_jobs_test(jobs_timelapse_test "jobs;engine" tests/timelapse_test.cpp)
