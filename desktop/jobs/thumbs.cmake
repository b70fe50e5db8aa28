# Sources and tests of this area: target_sources(lumivane_jobs PRIVATE ...) and lumivane_jobs_test(...).

# BLAKE3 names the cache files. Debian ships the upstream C implementation
# inside the Rust crate's sources; the portable code is plenty for hashing a
# few hundred bytes per request, so the SIMD variants stay out.
file(GLOB lumivane_blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
if(NOT lumivane_blake3_dirs)
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev")
endif()
list(SORT lumivane_blake3_dirs COMPARE NATURAL ORDER DESCENDING)  # the newest first
list(GET lumivane_blake3_dirs 0 lumivane_blake3_dir)
add_library(lumivane_blake3 STATIC
  ${lumivane_blake3_dir}/blake3.c
  ${lumivane_blake3_dir}/blake3_dispatch.c
  ${lumivane_blake3_dir}/blake3_portable.c)
target_compile_definitions(lumivane_blake3 PRIVATE
  BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
target_include_directories(lumivane_blake3 SYSTEM PUBLIC ${lumivane_blake3_dir})

target_sources(lumivane_jobs PRIVATE thumbs.cpp)
target_link_libraries(lumivane_jobs PRIVATE lumivane_blake3)

lumivane_jobs_test(jobs_thumbs_test "jobs;engine" tests/thumbs_test.cpp)
