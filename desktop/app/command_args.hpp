/*
 * Each struct is both storage and description: `fields` pairs a key with a pointer to member,
 * read_args walks that tuple, and the member's type picks the read_value overload. The command
 * table ties a struct to its commands, and the filled struct goes to the body by const reference.
 * A key is the page's name for a value and need not match the member, as `withStreaks` and
 * `with_trails` show, so renaming a key changes what the page must send. Initializers are starting
 * values, not defaults for the page: a missing key is rejected unless the field is optional.
 */
#pragma once
// The argument struct of every command: its members, and `fields`, the keys
// the page sends them under, in reading order. The reader (arguments.hpp)
// goes through `fields` in order and stops at the first failure, so the order
// of the list decides which argument a rejection names. Shared values (the
// state, the preview maps, the session folder) are no arguments: bodies take
// them from the AppContext.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/analysis/trails.hpp"
#include "core/look.hpp"
#include "desktop/app/messages.hpp"
#include "desktop/app/records.hpp"
#include "desktop/platform/channel.hpp"

namespace lumivane::app {

/// One argument: the key it is read from and the member it is read into.
template <class Args, class T>
struct ArgField {
  // A view that owns nothing; the lists below pass string literals, which live as long as the
  // program.
  std::string_view key;
  T Args::*member;
};
// Deduces both parameters, so a list names no types: ArgField{"job", &JobArgs::job} becomes
// ArgField<JobArgs, std::uint32_t>.
template <class Args, class T>
ArgField(std::string_view, T Args::*) -> ArgField<Args, T>;

/// A channel argument; `Message` is what the job sends on it.
template <class Message>
struct ChannelArg {
  using message_type = Message;
  // The struct is a local of read_and_run and is gone once the body returns, so a job that sends
  // later must hold its own copy of this pointer. `Message` plays no part in reading: each
  // ChannelArg goes through the same read_channel.
  std::shared_ptr<platform::Channel> channel;
};

// With an empty list the reader's fold over the fields is true at once, so the payload is not
// looked at and even a raw bytes payload is accepted.
struct NoArgs {
  static constexpr std::tuple<> fields{};
};

struct ScanPathsArgs {
  std::vector<std::string> paths;
  ChannelArg<ScanProgress> on_event;

  // The list has to follow the members it points to, because its initializer sees only what is
  // declared above it. The channel comes last, so it is opened only after the other arguments have
  // been read; a refused `paths` opens none.
  static constexpr std::tuple fields{ArgField{"paths", &ScanPathsArgs::paths},
                                     ArgField{"onEvent", &ScanPathsArgs::on_event}};
};

struct AnalyzeFramesArgs {
  std::vector<std::string> paths;
  float sensitivity = 0;
  bool with_trails = false;
  ChannelArg<QaEvent> on_event;

  static constexpr std::tuple fields{ArgField{"paths", &AnalyzeFramesArgs::paths},
                                     ArgField{"sensitivity", &AnalyzeFramesArgs::sensitivity},
                                     ArgField{"withStreaks", &AnalyzeFramesArgs::with_trails},
                                     ArgField{"onEvent", &AnalyzeFramesArgs::on_event}};
};

struct ReevaluateQaArgs {
  float sensitivity = 0;

  static constexpr std::tuple fields{ArgField{"sensitivity", &ReevaluateQaArgs::sensitivity}};
};

// The whole set travels under the single key `params`, so a bad value inside it is still reported
// as `params`; the reason text has to tell which part failed.
struct TrailParamsArgs {
  core::TrailParams params;

  static constexpr std::tuple fields{ArgField{"params", &TrailParamsArgs::params}};
};

struct TrailKnobsArgs {
  core::TrailKnobs knobs;

  static constexpr std::tuple fields{ArgField{"knobs", &TrailKnobsArgs::knobs}};
};

/// The strokes of either brush.
struct StrokesArgs {
  // Shared by set_manual_strokes and set_calm_strokes. Nothing in the struct tells the brushes
  // apart; the command's name does, through the body bound to it.
  std::vector<BrushStrokeDto> strokes;

  static constexpr std::tuple fields{ArgField{"strokes", &StrokesArgs::strokes}};
};

struct BeaconDetectArgs {
  bool on = false;

  static constexpr std::tuple fields{ArgField{"on", &BeaconDetectArgs::on}};
};

struct StartStackArgs {
  std::vector<std::string> paths;
  std::vector<std::string> darks;
  bool self_hot = false;
  bool remove_sparks = false;
  // Has no initializer, so its start value comes from the reader's `Args args{}`; the type must
  // stay constructible from empty braces.
  StackModeDto mode;
  bool remove_trails = false;
  ChannelArg<StackEvent> on_event;

  static constexpr std::tuple fields{ArgField{"paths", &StartStackArgs::paths},
                                     ArgField{"darks", &StartStackArgs::darks},
                                     ArgField{"selfHot", &StartStackArgs::self_hot},
                                     ArgField{"removeSparks", &StartStackArgs::remove_sparks},
                                     ArgField{"mode", &StartStackArgs::mode},
                                     ArgField{"removeStreaks", &StartStackArgs::remove_trails},
                                     ArgField{"onEvent", &StartStackArgs::on_event}};
};

struct ResumeStackArgs {
  std::uint32_t job = 0;
  ChannelArg<StackEvent> on_event;

  // If both keys are missing, only the first is named: "invalid args `job` for command
  // `resume_stack`: command resume_stack missing required key job".
  static constexpr std::tuple fields{ArgField{"job", &ResumeStackArgs::job},
                                     ArgField{"onEvent", &ResumeStackArgs::on_event}};
};

/// The commands that take a job id alone.
struct JobArgs {
  // Read by cancel_stack, reset_gapfill and render_full_preview; a field added here becomes
  // required for all three unless it is optional.
  std::uint32_t job = 0;

  static constexpr std::tuple fields{ArgField{"job", &JobArgs::job}};
};

struct ApplyFillsArgs {
  std::uint32_t job = 0;
  bool stars = false;
  bool trails = false;
  float threshold = 0;
  float amount = 0;
  std::uint32_t length_px = 0;

  static constexpr std::tuple fields{ArgField{"job", &ApplyFillsArgs::job},
                                     ArgField{"stars", &ApplyFillsArgs::stars},
                                     ArgField{"streaks", &ApplyFillsArgs::trails},
                                     ArgField{"threshold", &ApplyFillsArgs::threshold},
                                     ArgField{"amount", &ApplyFillsArgs::amount},
                                     ArgField{"lengthPx", &ApplyFillsArgs::length_px}};
};

struct SetLookArgs {
  std::optional<std::uint32_t> job;  ///< none: the key left out or null
  float exposure_ev = 0;
  float contrast = 0;
  float warmth = 0;
  float tint = 0;

  // `job` alone may be left out: a call with just the four look values leaves it empty, while one
  // without `tint` is rejected although the member starts at 0.
  static constexpr std::tuple fields{
      ArgField{"job", &SetLookArgs::job}, ArgField{"exposureEv", &SetLookArgs::exposure_ev},
      ArgField{"contrast", &SetLookArgs::contrast}, ArgField{"warmth", &SetLookArgs::warmth},
      ArgField{"tint", &SetLookArgs::tint}};
};

struct ExportImageArgs {
  std::uint32_t job = 0;
  std::string path;
  ExportFormat format;

  static constexpr std::tuple fields{ArgField{"job", &ExportImageArgs::job},
                                     ArgField{"path", &ExportImageArgs::path},
                                     ArgField{"format", &ExportImageArgs::format}};
};

struct ExportTrailDebugArgs {
  std::uint32_t job = 0;
  std::string path;

  static constexpr std::tuple fields{ArgField{"job", &ExportTrailDebugArgs::job},
                                     ArgField{"path", &ExportTrailDebugArgs::path}};
};

struct ExportTimelapseArgs {
  std::vector<std::string> paths;
  std::vector<std::string> darks;
  bool self_hot = false;
  StackModeDto mode;
  bool cumulative = false;
  bool melt = false;
  bool reverse = false;
  std::string out_path;
  std::uint32_t fps = 0;
  std::uint32_t max_edge = 0;
  std::uint32_t bitrate_kbps = 0;
  // These four members must keep the same names as in SetLookArgs, since look_params reads them by
  // name from either struct.
  float exposure_ev = 0;
  float contrast = 0;
  float warmth = 0;
  float tint = 0;
  ChannelArg<VideoEvent> on_event;

  static constexpr std::tuple fields{ArgField{"paths", &ExportTimelapseArgs::paths},
                                     ArgField{"darks", &ExportTimelapseArgs::darks},
                                     ArgField{"selfHot", &ExportTimelapseArgs::self_hot},
                                     ArgField{"mode", &ExportTimelapseArgs::mode},
                                     ArgField{"cumulative", &ExportTimelapseArgs::cumulative},
                                     ArgField{"melt", &ExportTimelapseArgs::melt},
                                     ArgField{"reverse", &ExportTimelapseArgs::reverse},
                                     ArgField{"outPath", &ExportTimelapseArgs::out_path},
                                     ArgField{"fps", &ExportTimelapseArgs::fps},
                                     ArgField{"maxEdge", &ExportTimelapseArgs::max_edge},
                                     ArgField{"bitrateKbps", &ExportTimelapseArgs::bitrate_kbps},
                                     ArgField{"exposureEv", &ExportTimelapseArgs::exposure_ev},
                                     ArgField{"contrast", &ExportTimelapseArgs::contrast},
                                     ArgField{"warmth", &ExportTimelapseArgs::warmth},
                                     ArgField{"tint", &ExportTimelapseArgs::tint},
                                     ArgField{"onEvent", &ExportTimelapseArgs::on_event}};
};

struct VideoDimsArgs {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> edges;

  static constexpr std::tuple fields{ArgField{"width", &VideoDimsArgs::width},
                                     ArgField{"height", &VideoDimsArgs::height},
                                     ArgField{"edges", &VideoDimsArgs::edges}};
};

struct SaveSessionArgs {
  // Typed as text, so the session arrives as one string and its inner structure is no part of what
  // the argument's type describes.
  std::string json;

  static constexpr std::tuple fields{ArgField{"json", &SaveSessionArgs::json}};
};

struct ReadProjectArgs {
  std::string path;

  static constexpr std::tuple fields{ArgField{"path", &ReadProjectArgs::path}};
};

struct WriteProjectArgs {
  std::string path;
  std::string json;

  static constexpr std::tuple fields{ArgField{"path", &WriteProjectArgs::path},
                                     ArgField{"json", &WriteProjectArgs::json}};
};

struct OpenExternalArgs {
  std::string url;

  static constexpr std::tuple fields{ArgField{"url", &OpenExternalArgs::url}};
};

/// The look fields that set_look and export_timelapse share.
template <class Args>
core::LookParams look_params(const Args& args) noexcept {
  // Filled by position, and all four are floats, so swapping two of them would still compile and
  // quietly change the look.
  return {args.exposure_ev, args.contrast, args.warmth, args.tint};
}

}  // namespace lumivane::app
