# Sources and tests of this area: target_sources(lumivane_jobs PRIVATE ...) and lumivane_jobs_test(...).
