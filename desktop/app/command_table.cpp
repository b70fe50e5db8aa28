#include "desktop/app/command_table.hpp"

#include <array>

namespace lumivane::app {
namespace {

using enum ArgType;

constexpr ArgSpec kState{"state", State};
constexpr ArgSpec kPreviews{"previews", Previews};
constexpr ArgSpec kFull{"full", Full};
constexpr ArgSpec kApp{"app", App};
constexpr ArgSpec kOnEvent{"onEvent", Channel};
constexpr ArgSpec kJob{"job", Int};

constexpr std::array<ArgSpec, 0> kNone{};
constexpr std::array kStateOnly{kState};
constexpr std::array kScanPaths{ArgSpec{"paths", Texts}, kOnEvent};
constexpr std::array kAnalyzeFrames{kState, ArgSpec{"paths", Texts}, ArgSpec{"sensitivity", Float},
                                    ArgSpec{"withStreaks", Bool}, kOnEvent};
constexpr std::array kReevaluateQa{kState, ArgSpec{"sensitivity", Float}};
constexpr std::array kSetStreakParams{kState, ArgSpec{"params", StreakParams}};
constexpr std::array kSetStreakKnobs{kState, ArgSpec{"knobs", StreakKnobs}};
constexpr std::array kSetStrokes{kState, ArgSpec{"strokes", Strokes}};
constexpr std::array kSetBeaconDetect{kState, ArgSpec{"on", Bool}};
constexpr std::array kStartStack{kState,
                                 kPreviews,
                                 kFull,
                                 ArgSpec{"paths", Texts},
                                 ArgSpec{"darks", Texts},
                                 ArgSpec{"selfHot", Bool},
                                 ArgSpec{"removeSparks", Bool},
                                 ArgSpec{"mode", StackMode},
                                 ArgSpec{"removeStreaks", Bool},
                                 kOnEvent};
constexpr std::array kResumeStack{kState, kPreviews, kJob, kOnEvent};
constexpr std::array kCancelStack{kState, kJob};
constexpr std::array kResetGapfill{kState, kPreviews, kJob};
constexpr std::array kApplyFills{kState,
                                 kPreviews,
                                 kJob,
                                 ArgSpec{"stars", Bool},
                                 ArgSpec{"streaks", Bool},
                                 ArgSpec{"threshold", Float},
                                 ArgSpec{"amount", Float},
                                 ArgSpec{"lengthPx", Int}};
constexpr std::array kRenderFullPreview{kState, kFull, kJob};
constexpr std::array kSetLook{kState,
                              kPreviews,
                              ArgSpec{"job", OptionalInt},
                              ArgSpec{"exposureEv", Float},
                              ArgSpec{"contrast", Float},
                              ArgSpec{"warmth", Float},
                              ArgSpec{"tint", Float}};
constexpr std::array kExportImage{kState, kJob, ArgSpec{"path", Text},
                                  ArgSpec{"format", ExportFormat}};
constexpr std::array kExportStreakDebug{kState, kJob, ArgSpec{"path", Text}};
constexpr std::array kExportTimelapse{kState,
                                      ArgSpec{"paths", Texts},
                                      ArgSpec{"darks", Texts},
                                      ArgSpec{"selfHot", Bool},
                                      ArgSpec{"mode", StackMode},
                                      ArgSpec{"cumulative", Bool},
                                      ArgSpec{"melt", Bool},
                                      ArgSpec{"reverse", Bool},
                                      ArgSpec{"outPath", Text},
                                      ArgSpec{"fps", Int},
                                      ArgSpec{"maxEdge", Int},
                                      ArgSpec{"bitrateKbps", Int},
                                      ArgSpec{"exposureEv", Float},
                                      ArgSpec{"contrast", Float},
                                      ArgSpec{"warmth", Float},
                                      ArgSpec{"tint", Float},
                                      kOnEvent};
constexpr std::array kVideoDims{ArgSpec{"width", Int}, ArgSpec{"height", Int},
                                ArgSpec{"edges", Ints}};
constexpr std::array kAppOnly{kApp};
constexpr std::array kSaveSession{kApp, ArgSpec{"json", Text}};
constexpr std::array kPathOnly{ArgSpec{"path", Text}};
constexpr std::array kWriteProject{ArgSpec{"path", Text}, ArgSpec{"json", Text}};
constexpr std::array kOpenExternal{ArgSpec{"url", Text}};

using K = CommandKind;

// A scan whose work fails answers an empty list rather than an error.
constexpr std::array<CommandSpec, 35> kCommands{{
    {"scan_paths", K::Task, kScanPaths, "[]"},
    {"analyze_frames", K::Job, kAnalyzeFrames},
    {"cancel_analysis", K::Inline, kStateOnly},
    {"reevaluate_qa", K::Inline, kReevaluateQa},
    {"get_streak_params", K::Inline, kStateOnly},
    {"set_streak_params", K::Inline, kSetStreakParams},
    {"default_streak_params", K::Inline, kNone},
    {"get_streak_knobs", K::Inline, kStateOnly},
    {"set_streak_knobs", K::Inline, kSetStreakKnobs},
    {"get_manual_strokes", K::Inline, kStateOnly},
    {"set_manual_strokes", K::Inline, kSetStrokes},
    {"get_calm_strokes", K::Inline, kStateOnly},
    {"set_calm_strokes", K::Inline, kSetStrokes},
    {"get_beacon_detect", K::Inline, kStateOnly},
    {"set_beacon_detect", K::Inline, kSetBeaconDetect},
    {"start_stack", K::Job, kStartStack},
    {"resume_stack", K::Job, kResumeStack},
    {"cancel_stack", K::Inline, kCancelStack},
    {"reset_gapfill", K::Inline, kResetGapfill},
    {"apply_fills", K::Task, kApplyFills},
    {"render_full_preview", K::Task, kRenderFullPreview},
    {"set_look", K::Task, kSetLook},
    {"export_image", K::Task, kExportImage},
    {"export_streak_debug", K::Task, kExportStreakDebug},
    {"export_timelapse", K::Job, kExportTimelapse},
    {"cancel_timelapse", K::Inline, kStateOnly},
    {"video_dims", K::Inline, kVideoDims},
    {"video_container", K::Inline, kNone},
    {"supported_extensions", K::Inline, kNone},
    {"save_session", K::Inline, kSaveSession},
    {"load_session", K::Inline, kAppOnly},
    {"clear_session", K::Inline, kAppOnly},
    {"read_project", K::Inline, kPathOnly},
    {"write_project", K::Inline, kWriteProject},
    {"open_external", K::Inline, kOpenExternal},
}};

}  // namespace

std::span<const CommandSpec> command_table() noexcept { return kCommands; }

const CommandSpec* find_command(std::string_view name) noexcept {
  for (const CommandSpec& spec : kCommands) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace lumivane::app
