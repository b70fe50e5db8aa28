# Sources of this area: target_sources(lumivane_core PRIVATE ...); tests go in tests/CMakeLists.txt.
target_sources(lumivane_core PRIVATE line_finder.cpp)
# The residual loops run over every pixel twice; -O2's cheap vectoriser
# leaves most of them scalar. Vectorising keeps every float result the same
# (contraction stays off and no sum is reordered).
set_source_files_properties(line_finder.cpp PROPERTIES COMPILE_OPTIONS "$<$<NOT:$<CONFIG:Debug>>:-O3>")
