# Sources of this area: target_sources(lumivane_core PRIVATE ...); tests go in tests/CMakeLists.txt.
target_sources(lumivane_core PRIVATE line_finder.cpp)
