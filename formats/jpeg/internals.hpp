#pragma once
// The one door to libjpeg-turbo's private structures (its jpegint.h). The
// banded decode runs libjpeg's entropy decoder alone and puts a function of
// its own in place of its band decoders' entropy decoders; the parallel
// encoder takes the blocks where the Huffman coder would code them and
// serves a transcode's reads of coefficient arrays. This is the only code
// that does,
// and it holds for the libjpeg-turbo versions cmake/libjpeg_turbo.cmake
// accepts at configure time, whose entropy coders' method tables and whose
// transcoder's reads of coefficient arrays it was written against.

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

namespace lumivane::formats {

/// Takes the coefficients of the next MCU into its blocks (zeros when
/// called), as libjpeg's Huffman decoder would; a null `blocks` asks for an
/// MCU of rows being skipped, whose coefficients are not needed.
using DecodeMcu = boolean (*)(j_decompress_ptr cinfo, JBLOCKROW* blocks);

/// Has a started decompression take every MCU from `decode` in place of its
/// own entropy decoder; the rest of its pipeline (IDCT, upsampling, colour)
/// stays libjpeg's.
void replace_mcu_decoder(jpeg_decompress_struct& cinfo, DecodeMcu decode);

/// The next MCU of a started decompression's scan from its own entropy
/// decoder, into `blocks` (zeros when called), without the rest of its
/// pipeline; false where a suspending source has no data yet. Errors leave
/// through the decompression's error manager.
bool decode_mcu_with_libjpeg(jpeg_decompress_struct& cinfo, JBLOCKROW* blocks);

/// Receives the quantized blocks of the next MCU in place of the Huffman
/// coder, which then writes nothing.
using EncodeMcu = boolean (*)(j_compress_ptr cinfo, JBLOCKROW* blocks);

/// Has a started compression hand every MCU to `encode`.
void replace_mcu_encoder(jpeg_compress_struct& cinfo, EncodeMcu encode);

/// Block rows [first, first + count) of the component behind `array`, as
/// libjpeg's access_virt_barray answers them; a null answer is not allowed
/// (end the compression with ERREXIT instead).
using AccessBlocks = JBLOCKARRAY (*)(j_common_ptr cinfo, jvirt_barray_ptr array, JDIMENSION first,
                                     JDIMENSION count, boolean writable);

/// A stand-in for a coefficient array that the compression only hands back
/// to its AccessBlocks: `tag` names the component to it.
jvirt_barray_ptr stand_in_array(int* tag) noexcept;

/// jpeg_write_coefficients of one stand-in array per component, whose block
/// rows the compression then reads through `access`, in order, as it codes
/// them. Errors leave through the compression's error manager.
void write_coefficients_through(jpeg_compress_struct& cinfo, jvirt_barray_ptr* arrays,
                                AccessBlocks access);

}  // namespace lumivane::formats
