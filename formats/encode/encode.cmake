# target_sources(lumivane_formats PRIVATE ...), lumivane_formats_test(...) and
# lumivane_fuzz_target(...) lines for the writing side.
