#include "desktop/jobs/export.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <span>

#include "core/support/function_ref.hpp"
#include "core/support/numeric.hpp"
#include "core/support/os_error.hpp"
#include "core/support/parallel.hpp"
#include "desktop/jobs/decode.hpp"
#include "desktop/platform/output_file.hpp"
#include "formats/encode/exif.hpp"
#include "formats/encode/jpeg.hpp"
#include "formats/encode/png.hpp"
#include "formats/encode/psd.hpp"
#include "formats/encode/tiff.hpp"
#include "formats/stdio_file.hpp"
#include "raw/extensions.hpp"
#include "raw/pipeline.hpp"

namespace lumivane::jobs {
namespace {

// PNG, TIFF and PSD are streamed into the file through this much buffer.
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

// The job's samples, rendered whole on the pool for the encoders that take
// the image at once when the job gives its rows.
std::span<const std::uint16_t> whole_image(const ExportJob& job, FreshSamples16& rendered) {
  if (!job.rows) return job.rgb;
  const std::size_t stride = std::size_t{job.width} * 3;
  rendered.resize(stride * job.height);
  const std::span<std::uint16_t> all(rendered);
  parallel_rows(job.height, [&](std::size_t first, std::size_t last) {
    job.rows(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last),
             all.subspan(first * stride, (last - first) * stride));
  });
  return rendered;
}

// The encoder writes into a temporary beside the path, renamed into place
// once whole.
Result<void, std::string> write_streamed(
    const ExportJob& job,
    FunctionRef<Result<void, formats::FormatsError>(formats::FilePtr)> write) {
  auto out = platform::OutputFile::create(job.path);
  if (!out) return err(std::move(out).error());
  auto file = open_stream(*out);
  if (!file) return err(std::move(file).error());
  const Result<void, formats::FormatsError> written = write(std::move(*file));
  // A file that refuses the bytes (a full disk) answers the system's text whatever the format.
  if (!written && written.error().os_errno() != 0)
    return err(os_error_text(written.error().os_errno()));
  if (!written) return err(written.error().text());
  return out->commit();
}

// The streamed formats check the depth first, so a refused depth leaves an
// existing file as it was.
Result<void, std::string> export_streamed(
    const ExportJob& job,
    FunctionRef<Result<void, formats::FormatsError>(formats::FilePtr)> write) {
  if (!is_known_depth(job.level)) return err(unsupported_depth_text(job.level));
  return write_streamed(job, write);
}

formats::SourceExif source_exif(const std::string& path) {
  formats::SourceExif read = formats::read_source_exif(path);
  if (read != formats::SourceExif{} || !raw::is_raw_extension(path)) return read;
  // A raw file that is not laid out as a TIFF: what its probe knows.
  auto probe = raw_guarded(kRawProberPanicked, [&]() -> Result<core::ImageProbe, std::string> {
    auto probed = raw::probe_raw(path);
    if (!probed) return err(probed.error().text());
    return std::move(probed).value();
  });
  return probe ? source_exif_from_probe(*probe) : formats::SourceExif{};
}

// The JPEG goes into the file as it is compressed, its EXIF block written
// by the encoder, and rows the job renders go to the encoder a band at a
// time: neither the 16-bit image nor the file is held whole. A file that
// refuses the bytes answers the system's text.
Result<void, std::string> export_jpeg(const ExportJob& job) {
  const formats::SourceExif source =
      job.source_path ? source_exif(*job.source_path) : formats::SourceExif{};
  const std::string description = formats::describe_stack(job.frames_stacked, source.exposure_s,
                                                          formats::stack_mode_name(job.mode));
  // Without its EXIF block the image is still the export the user asked for.
  const auto app1 = formats::export_exif_app1(formats::kExportSoftware, description, source);
  const std::span<const std::uint8_t> exif =
      app1 ? std::span<const std::uint8_t>(*app1) : std::span<const std::uint8_t>();
  int refused = 0;
  auto written = write_streamed(job, [&](formats::FilePtr file) {
    if (!job.rows) {
      return formats::write_jpeg_rgb16(std::move(file), job.rgb, job.width, job.height, job.level,
                                       exif, &refused);
    }
    return formats::write_jpeg_rgb16(std::move(file),
                                     formats::Rgb16Rows{job.width, job.height, job.rows}, job.level,
                                     exif, &refused);
  });
  if (!written && refused != 0) return err(os_error_text(refused));
  return written;
}

Result<void, std::string> export_png(const ExportJob& job) {
  const bool sixteen = job.level == 16;
  return export_streamed(job, [&](formats::FilePtr file) {
    if (!job.rows)
      return formats::write_png(std::move(file), job.rgb, job.width, job.height, sixteen);
    return formats::write_png(std::move(file), formats::Rgb16Rows{job.width, job.height, job.rows},
                              sixteen);
  });
}

// A file that refuses the bytes answers the system's text, as a file
// written in one piece would; the encoder's own refusals keep theirs.
Result<void, std::string> export_tiff(const ExportJob& job) {
  const bool sixteen = job.level == 16;
  constexpr auto kDeflate = formats::TiffCompression::Deflate;
  int refused = 0;
  auto written = export_streamed(job, [&](formats::FilePtr file) {
    if (!job.rows) {
      return formats::write_tiff(std::move(file), job.rgb, job.width, job.height, sixteen, kDeflate,
                                 &refused);
    }
    return formats::write_tiff(std::move(file), formats::Rgb16Rows{job.width, job.height, job.rows},
                               sixteen, kDeflate, &refused);
  });
  if (!written && refused != 0) return err(os_error_text(refused));
  return written;
}

Result<void, std::string> export_psd(const ExportJob& job) {
  FreshSamples16 rendered;
  return export_streamed(job, [&](formats::FilePtr file) {
    return formats::write_psd(std::move(file), whole_image(job, rendered), job.width, job.height,
                              job.level == 16);
  });
}

}  // namespace

formats::SourceExif source_exif_from_probe(const core::ImageProbe& probe) {
  formats::SourceExif s;
  if (probe.exposure_s) s.exposure_s = static_cast<double>(*probe.exposure_s);
  s.taken_at = probe.taken_at;
  if (probe.iso) s.iso = static_cast<std::uint16_t>(std::min<std::uint32_t>(*probe.iso, 65535));
  if (probe.aperture && *probe.aperture > 0.0f) {
    s.f_number = formats::Rational{round_half_up<std::uint32_t>(*probe.aperture * 100.0f), 100};
  }
  return s;
}

std::string unsupported_depth_text(unsigned depth) {
  return "unsupported bit depth: " + std::to_string(depth);
}

Result<void, std::string> export_image_task(const ExportJob& job) {
  if (auto output = platform::check_output_path(job.path, {job.inputs}); !output) return output;
  switch (job.kind) {
    case ExportKind::Jpeg: return export_jpeg(job);
    case ExportKind::Png: return export_png(job);
    case ExportKind::Tiff: return export_tiff(job);
    case ExportKind::Psd: return export_psd(job);
  }
  throw InvariantError("export kind is out of range");
}

}  // namespace lumivane::jobs
