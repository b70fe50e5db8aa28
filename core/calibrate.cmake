# Sources of this area: target_sources(lumivane_core PRIVATE ...); tests go in tests/CMakeLists.txt.
target_sources(lumivane_core PRIVATE calibrate.cpp hot_map.cpp master_dark.cpp spark.cpp)
