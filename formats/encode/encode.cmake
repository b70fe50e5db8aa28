# Writing: pixel conversion, resizing, JPEG/EXIF/TIFF/PNG/PSD encoders.
target_sources(lumivane_formats PRIVATE
  convert.cpp
  encode/exif.cpp
  encode/jpeg.cpp
  encode/png.cpp
  encode/psd.cpp
  encode/tiff.cpp
  resize.cpp)

lumivane_formats_test(convert_test tests/convert_test.cpp)
lumivane_formats_test(resize_test tests/resize_test.cpp)
lumivane_formats_test(encode_jpeg_test tests/encode_jpeg_test.cpp)
lumivane_formats_test(encode_exif_test tests/encode_exif_test.cpp)
lumivane_formats_test(encode_tiff_test tests/encode_tiff_test.cpp)
lumivane_formats_test(encode_png_test tests/encode_png_test.cpp)
lumivane_formats_test(encode_psd_test tests/encode_psd_test.cpp)

lumivane_fuzz_target(exif_roundtrip lumivane_formats)
