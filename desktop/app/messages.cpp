/*
 * Turns progress and result messages into JSON text and sends them over a channel. A message
 * passes from send through message_json to finish, which picks the write_message overload for its
 * type and closes the object that overload opened. Families of messages are variants, unpacked by
 * std::visit before that step. Lists of rows take a second path: rows_json wraps a row writer in
 * an array, and the QA row writer serves both paths.
 */
#include "desktop/app/messages.hpp"

#include <string_view>

#include "core/support/invariant.hpp"
#include "desktop/platform/boundary.hpp"

namespace lumivane::app {
namespace {

// Inherits the call operators of several lambdas, so std::visit can choose the lambda that fits
// the row's type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Clang before 17 deduces no aggregate's arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Opens a message object with its "type" member.
JsonWriter& open_message(JsonWriter& out, std::string_view type) {
  // Leaves the object open and returns the writer, so that the caller can chain its own members
  // on; finish writes the closing brace.
  return out.begin_object().key("type").string(type);
}

// Like the other overloads, this must not close the object, or end_object in finish would have
// nothing left to close. With done 3 and total 10 the finished text is
// {"type":"scanProgress","done":3,"total":10}.
void write_message(JsonWriter& out, const ScanProgress& m) {
  open_message(out, "scanProgress").key("done").u64(m.done).key("total").u64(m.total);
}

void write_message(JsonWriter& out, const QaProgress& m) {
  open_message(out, "qaProgress").key("done").u64(m.done).key("total").u64(m.total);
}
void write_message(JsonWriter& out, const QaStage& m) {
  open_message(out, "qaStage").key("stage").string(m.stage);
}
// The array is closed here, while the message object stays open for finish. An empty result list
// still gives "results":[].
void write_message(JsonWriter& out, const QaDone& m) {
  open_message(out, "qaDone").key("results").begin_array();
  for (const QaResultDto& row : m.results) write_qa_result(out, row);
  out.end_array();
}
void write_message(JsonWriter& out, const QaFailed& m) {
  open_message(out, "qaFailed").key("message").string(m.message);
}

void write_message(JsonWriter& out, const StackProgress& m) {
  // Stack messages use short type names such as "progress" and "done", where the QA and video ones
  // carry a prefix. This keeps the type names distinct across all the families, and a new message
  // has to keep them so.
  open_message(out, "progress")
      .key("done")
      .u64(m.done)
      .key("total")
      .u64(m.total)
      .key("ms")
      .u64(m.ms);
}
void write_message(JsonWriter& out, const PreviewReady& m) {
  open_message(out, "previewReady").key("version").u64(m.version);
}
// A message without data is just its type: {"type":"cancelled"}.
void write_message(JsonWriter& out, const StackCancelled&) { open_message(out, "cancelled"); }
void write_message(JsonWriter& out, const FrameSkipped& m) {
  open_message(out, "skipped").key("index").u64(m.index).key("reason").string(m.reason);
}
void write_message(JsonWriter& out, const StackDone& m) {
  // The outcome carries its own cancelled flag, apart from the "cancelled" message type, so a
  // reader of "done" has to look at the flag too.
  open_message(out, "done")
      .key("stacked")
      .u64(m.stacked)
      .key("skipped")
      .u64(m.skipped)
      .key("cancelled")
      .boolean(m.cancelled)
      .key("width")
      .u64(m.width)
      .key("height")
      .u64(m.height);
}
void write_message(JsonWriter& out, const StackFailed& m) {
  open_message(out, "failed").key("message").string(m.message);
}
void write_message(JsonWriter& out, const StackStatus& m) {
  open_message(out, "status").key("phase").string(m.phase).key("count").u64(m.count);
}

void write_message(JsonWriter& out, const VideoProgress& m) {
  open_message(out, "videoProgress")
      .key("done")
      .u64(m.done)
      .key("total")
      .u64(m.total)
      .key("phase")
      .string(m.phase);
}
void write_message(JsonWriter& out, const VideoStatus& m) {
  open_message(out, "videoStatus").key("phase").string(m.phase).key("count").u64(m.count);
}
void write_message(JsonWriter& out, const VideoDone& m) {
  open_message(out, "videoDone").key("path").string(m.path).key("frames").u64(m.frames);
}
void write_message(JsonWriter& out, const VideoCancelled&) { open_message(out, "videoCancelled"); }
void write_message(JsonWriter& out, const VideoFailed& m) {
  open_message(out, "videoFailed").key("message").string(m.message);
}

// The overload is chosen at compile time from the static type of m, so a variant has to be
// unpacked before it gets here.
template <class Message>
JsonText finish(const Message& m) {
  JsonWriter out;
  write_message(out, m);
  out.end_object();
  return std::move(out).take();
}

// The generic lambda is compiled for every alternative of the family, so each one needs a
// write_message overload that fits it.
template <class Family>
JsonText finish_family(const Family& family) {
  return std::visit([](const auto& m) { return finish(m); }, family);
}

// Both building the text and sending it happen inside the guarded call, because an exception that
// left this noexcept function would end the program.
template <class Message>
void send_text(platform::Channel& channel, const Message& message) noexcept {
  // Fire and forget: a message that cannot be written is dropped.
  platform::guard_boundary("channel message", [&] { channel.send(message_json(message).text); });
}

// The row writer must add exactly one complete value per row; the JSON writer puts the commas
// between them. An empty span gives [].
template <class Row, class Write>
JsonText rows_json(std::span<const Row> rows, Write write) {
  JsonWriter out;
  out.begin_array();
  for (const Row& row : rows) write(out, row);
  out.end_array();
  return std::move(out).take();
}

}  // namespace

// ScanProgress is a single type and not a variant, so it goes to finish directly, without a visit.
JsonText message_json(const ScanProgress& message) { return finish(message); }
JsonText message_json(const QaEvent& message) { return finish_family(message); }
JsonText message_json(const StackEvent& message) { return finish_family(message); }
JsonText message_json(const VideoEvent& message) { return finish_family(message); }

void send(platform::Channel& channel, const ScanProgress& message) noexcept {
  send_text(channel, message);
}
void send(platform::Channel& channel, const QaEvent& message) noexcept {
  send_text(channel, message);
}
void send(platform::Channel& channel, const StackEvent& message) noexcept {
  send_text(channel, message);
}
void send(platform::Channel& channel, const VideoEvent& message) noexcept {
  send_text(channel, message);
}

// Writes one object per row, and "status" tells the reader which members to expect: the picture
// facts after "ok", or a message after "error". Rows of both kinds can therefore stand in the same
// array.
void write_frame_info(JsonWriter& out, const FrameInfo& row) {
  std::visit(Overloaded{
                 [&](const FrameInfoOk& r) {
                   // Absent capture data is written as null and not left out, so an "ok" row has
                   // the same members whatever is known. A frame without an ISO value has
                   // "iso":null.
                   out.begin_object()
                       .key("status")
                       .string("ok")
                       .key("path")
                       .string(r.path)
                       .key("width")
                       .u64(r.width)
                       .key("height")
                       .u64(r.height)
                       .key("kind")
                       .string(core::source_format_name(r.kind))
                       .key("taken_at")
                       .optional_string(r.taken_at)
                       .key("iso")
                       .optional_u64(r.iso)
                       .key("exposure_s")
                       .optional_f32(r.exposure_s)
                       .key("aperture")
                       .optional_f32(r.aperture)
                       .key("mtime")
                       .u64(r.mtime)
                       .end_object();
                 },
                 [&](const FrameInfoError& r) {
                   // "path" is present here as well, so a failed row can still be matched to its
                   // file.
                   out.begin_object()
                       .key("status")
                       .string("error")
                       .key("path")
                       .string(r.path)
                       .key("message")
                       .string(r.message)
                       .end_object();
                 },
             },
             row);
}

// Closes the object it opens, unlike the write_message overloads, because it writes an array
// element. Flags go out by name, and a row with none has "flags":[]. A missing message becomes
// null.
void write_qa_result(JsonWriter& out, const QaResultDto& row) {
  out.begin_object().key("path").string(row.path).key("flags").begin_array();
  for (QaFlag flag : row.flags) out.string(core::qa_flag_name(flag));
  out.end_array()
      .key("score")
      .f32(row.score)
      .key("star_count")
      .u64(row.star_count)
      .key("hfd")
      .f32(row.hfd)
      .key("message")
      .optional_string(row.message)
      .end_object();
}

// The JPEG group, for example, becomes {"name":"JPEG","extensions":["jpg","jpeg"]}.
void write_extension_group(JsonWriter& out, const ExtensionGroup& row) {
  out.begin_object()
      .key("name")
      .string(row.name)
      .key("extensions")
      .strings(row.extensions)
      .end_object();
}

JsonText frame_infos_json(std::span<const FrameInfo> rows) {
  return rows_json(rows, write_frame_info);
}
// Uses the same row writer as the "qaDone" message, so a change to the row's members shows in both
// answers.
JsonText qa_results_json(std::span<const QaResultDto> rows) {
  return rows_json(rows, write_qa_result);
}
JsonText extension_groups_json(std::span<const ExtensionGroup> rows) {
  return rows_json(rows, write_extension_group);
}

}  // namespace lumivane::app
