#include "formats/jpeg/internals.hpp"

// clang-format off
#include <jpegint.h>
// clang-format on

namespace lumivane::formats {

void replace_mcu_decoder(jpeg_decompress_struct& cinfo, DecodeMcu decode) {
  cinfo.entropy->decode_mcu = decode;
}

bool decode_mcu_with_libjpeg(jpeg_decompress_struct& cinfo, JBLOCKROW* blocks) {
  return (*cinfo.entropy->decode_mcu)(&cinfo, blocks) != FALSE;
}

void replace_mcu_encoder(jpeg_compress_struct& cinfo, EncodeMcu encode) {
  cinfo.entropy->encode_mcu = encode;
}

jvirt_barray_ptr stand_in_array(int* tag) noexcept {
  // libjpeg never looks inside an array it did not make itself except
  // through access_virt_barray, which write_coefficients_through replaces.
  return reinterpret_cast<jvirt_barray_ptr>(tag);
}

void write_coefficients_through(jpeg_compress_struct& cinfo, jvirt_barray_ptr* arrays,
                                AccessBlocks access) {
  cinfo.mem->access_virt_barray = access;
  jpeg_write_coefficients(&cinfo, arrays);
}

}  // namespace lumivane::formats
