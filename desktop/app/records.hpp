#pragma once
// The argument records of the command interface: the stacking mode, the
// export format, the trail parameters, the knobs and the painted strokes.
// Each is read from a call's JSON with its own acceptances and texts; the
// trail records and strokes are also written back into answers.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/analysis/trails.hpp"
#include "core/stack_records.hpp"
#include "desktop/app/json_read.hpp"
#include "desktop/app/json_writer.hpp"
#include "desktop/jobs/trail_records.hpp"

namespace lumivane::app {

/// The stacking mode argument, tagged by "mode": "lighten", "comet" (with
/// `tail_frames` and `reverse`) or "average". Tail and direction are read
/// for the comet only and stay 0 and false otherwise.
struct StackModeDto {
  core::StackMode mode = core::StackMode::Lighten;
  std::uint32_t tail_frames = 0;
  bool reverse = false;

  /// The run options: the mode, and for the comet its tail and direction.
  core::StackOptions options() const noexcept;

  bool operator==(const StackModeDto&) const = default;
};

enum class ExportKind : std::uint8_t { Jpeg = 0, Png = 1, Tiff = 2, Psd = 3 };

/// The export format argument, tagged by "format": "jpeg" with `quality`, or
/// "png", "tiff", "psd" with `depth`. Only shapes and ranges are checked
/// here; the export judges the numbers.
struct ExportFormat {
  ExportKind kind = ExportKind::Jpeg;
  std::uint8_t quality = 0;  ///< jpeg only
  std::uint8_t depth = 0;    ///< png, tiff and psd only

  bool operator==(const ExportFormat&) const = default;
};

/// One painted stroke as the page sends it (the jobs' record, which the
/// debug document writes too).
using jobs::BrushStrokeDto;

/// Each reader answers the record or the reader's rejection text. Any thread.
ReadResult<StackModeDto> read_stack_mode(const Json& value);
ReadResult<ExportFormat> read_export_format(const Json& value);
ReadResult<core::TrailParams> read_trail_params(const Json& value);
ReadResult<core::TrailKnobs> read_trail_knobs(const Json& value);
ReadResult<BrushStrokeDto> read_brush_stroke(const Json& value);
/// An array of strokes; the first bad stroke is reported.
ReadResult<std::vector<BrushStrokeDto>> read_brush_strokes(const Json& value);

/// The records as answer values: keys in their fixed order, counts as
/// integers, floats in the shortest form (null when not finite). Throws
/// std::bad_alloc only; any thread.
void write_trail_params(JsonWriter& out, const core::TrailParams& params);
void write_trail_knobs(JsonWriter& out, const core::TrailKnobs& knobs);
void write_brush_strokes(JsonWriter& out, std::span<const BrushStrokeDto> strokes);

}  // namespace lumivane::app
