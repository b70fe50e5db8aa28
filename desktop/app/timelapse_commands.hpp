#pragma once
// The time-lapse commands: export_timelapse starts a plain or a cumulative
// export on the blocking pool and answers at once; cancel_timelapse stops
// whichever export runs. Every outcome of an export is a message on its
// channel, never an answer of the command.

#include "desktop/app/dispatcher.hpp"
#include "desktop/video/sink.hpp"

namespace lumivane::app {

/// How an export opens its MP4 writer; tests make it fail or wait.
struct TimelapseSeams {
  video::H264Open open_h264 = &video::h264_open;
};

/// The body of export_timelapse with the given seams. Throws InvariantError
/// on a poisoned cell; main thread.
BodyResult export_timelapse_with(const AppContext& context, const ExportTimelapseArgs& args,
                                 const TimelapseSeams& seams);

void add_timelapse_commands(BodyTable& table);

}  // namespace lumivane::app
