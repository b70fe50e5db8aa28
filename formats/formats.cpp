// The still-image library's sources are listed in read.cmake and
// encode/encode.cmake; this file keeps the library valid while either is empty.
