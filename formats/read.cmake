# Reading: capture metadata, the TIFF metadata reader, decoders and probes.
target_sources(lumivane_formats PRIVATE
  capture.cpp
  decode_bmp.cpp
  decode_jpeg.cpp
  decode_png.cpp
  decode_tiff.cpp
  image_sink.cpp
  orient.cpp
  read.cpp
  stdio_file.cpp
  tiff_meta.cpp)

add_library(lumivane_read_fixtures STATIC tests/read_fixtures.cpp)
target_link_libraries(lumivane_read_fixtures PUBLIC lumivane_formats
  PRIVATE PkgConfig::LIBJPEG PkgConfig::LIBPNG PkgConfig::LIBTIFF lumivane_warnings)
lumivane_formats_test(read_test tests/read_test.cpp)
lumivane_formats_test(tiff_meta_test tests/tiff_meta_test.cpp)
lumivane_formats_test(capture_test tests/capture_test.cpp)
foreach(t read_test tiff_meta_test capture_test)
  target_link_libraries(${t} PRIVATE lumivane_read_fixtures)
endforeach()

# Fuzz targets of the readers (seeds in fuzz/seeds/NAME).
foreach(target tiff_meta read_jpeg read_png read_tiff read_bmp)
  lumivane_fuzz_target(${target} lumivane_formats)
endforeach()
