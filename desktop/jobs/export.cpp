#include "desktop/jobs/export.hpp"

#include <cerrno>
#include <cstdio>
#include <span>

#include "core/support/os_error.hpp"
#include "desktop/platform/output_file.hpp"
#include "formats/encode/exif.hpp"
#include "formats/encode/jpeg.hpp"
#include "formats/encode/png.hpp"
#include "formats/encode/psd.hpp"
#include "formats/encode/tiff.hpp"
#include "formats/stdio_file.hpp"

namespace lumivane::jobs {
namespace {

// PNG and PSD are streamed into the file through this much buffer.
constexpr std::size_t kWriteBufferSize = 8192;

// A buffered stream for the encoder, which closes it when done.
Result<formats::FilePtr, std::string> open_stream(const platform::OutputFile& out) {
  auto fd = out.writer_fd();
  if (!fd) return err(std::move(fd).error());
  formats::FilePtr file = formats::stream_for_writing(fd->release(), kWriteBufferSize);
  if (!file) return err(os_error_text(errno));
  return file;
}

bool is_known_depth(std::uint8_t depth) { return depth == 8 || depth == 16; }

Result<void, std::string> export_jpeg(const ExportJob& job) {
  auto jpeg = formats::encode_jpeg_rgb16(job.rgb, job.width, job.height, job.level);
  if (!jpeg) return err(jpeg.error().text());
  const formats::SourceExif source =
      job.source_path ? formats::read_source_exif(*job.source_path) : formats::SourceExif{};
  const std::string description = formats::describe_stack(job.frames_stacked, source.exposure_s,
                                                          formats::stack_mode_name(job.mode));
  // Without its EXIF block the image is still the export the user asked for.
  (void)formats::write_export_exif(*jpeg, formats::kExportSoftware, description, source);
  return platform::write_output_file(job.path, *jpeg);
}

Result<void, std::string> export_tiff(const ExportJob& job) {
  if (!is_known_depth(job.level)) return err(unsupported_depth_text(job.level));
  auto tiff = formats::encode_tiff(job.rgb, job.width, job.height, job.level == 16,
                                   formats::TiffCompression::Deflate);
  if (!tiff) return err(tiff.error().text());
  return platform::write_output_file(job.path, *tiff);
}

// PNG and PSD stream into the file. The depth is checked first, so a refused
// depth leaves an existing file as it was.
template <class Writer>
Result<void, std::string> export_streamed(const ExportJob& job, Writer write) {
  if (!is_known_depth(job.level)) return err(unsupported_depth_text(job.level));
  auto out = platform::OutputFile::create(job.path);
  if (!out) return err(std::move(out).error());
  auto file = open_stream(*out);
  if (!file) return err(std::move(file).error());
  const Result<void, formats::FormatsError> written =
      write(std::move(*file), std::span<const std::uint16_t>(job.rgb), job.width, job.height,
            job.level == 16);
  if (!written) return err(written.error().text());
  return out->commit();
}

}  // namespace

std::string unsupported_depth_text(unsigned depth) {
  return "unsupported bit depth: " + std::to_string(depth);
}

Result<void, std::string> export_image_task(const ExportJob& job) {
  if (auto output = platform::check_output_path(job.path, {job.inputs}); !output) return output;
  switch (job.kind) {
    case ExportKind::Jpeg: return export_jpeg(job);
    case ExportKind::Png: return export_streamed(job, formats::write_png);
    case ExportKind::Tiff: return export_tiff(job);
    case ExportKind::Psd: return export_streamed(job, formats::write_psd);
  }
  throw InvariantError("export kind is out of range");
}

}  // namespace lumivane::jobs
