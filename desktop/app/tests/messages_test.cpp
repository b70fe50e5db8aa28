/*
 * Pins the exact text that leaves the app: each case builds a value, turns it into JSON and
 * compares the whole string, so key order, spacing and number form are all part of the contract.
 * The tests climb from single floats and strings, through channel messages, to the answer rows
 * built out of them. Two tests also go the other way, parsing a number or a message back to show
 * that no information was lost. A small recording channel checks that the send overloads deliver
 * the same text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/stack_records.hpp"
#include "desktop/app/json_read.hpp"
#include "desktop/app/json_writer.hpp"
#include "desktop/app/messages.hpp"

namespace lumivane::app {
namespace messages_tests {

TEST(FormatF32, ShortestDigitsInTheWireForm) {
  struct Case {
    float value;
    const char* text;
  };
  // The rows sit on both sides of each switch in notation. Small values stay plain down to
  // 0.000001 and turn to an exponent at 1e-7; large ones stay plain at 9999999000000.0 and turn at
  // 1e13. A whole number in plain form keeps its ".0", while 1e13 has none.
  const Case cases[] = {
      {3.0f, "3.0"},
      {250.0f, "250.0"},
      {0.25f, "0.25"},
      {0.1f, "0.1"},
      {0.6f, "0.6"},
      {-0.5f, "-0.5"},
      {0.0f, "0.0"},
      {16777216.0f, "16777216.0"},
      {1e-6f, "0.000001"},
      {1.5e-6f, "0.0000015"},
      {1e-7f, "1e-7"},
      {-1.25e-7f, "-1.25e-7"},
      {9.999999e12f, "9999999000000.0"},
      {1e13f, "1e13"},
      {2.5e13f, "2.5e13"},
      {123456.79f, "123456.79"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_f32(c.value), c.text);
    // Infinities and NaN are written as null, which std::stod would reject with an exception, so
    // only finite rows are read back.
    if (std::isfinite(c.value)) {
      // Parsed as a double and then narrowed: 1e-45 is an ordinary double, while std::stof may
      // report such a subnormal float as out of range.
      EXPECT_EQ(static_cast<float>(std::stod(c.text)), c.value) << c.text;  // reads back
    }
  }
}

TEST(JsonStrings, EscapesOnlyWhatJsonNeeds) {
  struct Case {
    std::string text;
    std::string json;
  };
  // Control characters with a short escape use it and the others take four hex digits, but 0x7f,
  // the apostrophe and the slash pass unchanged. The row holding a NUL gives its length of 3, as a
  // plain literal would end there. In the last row 0xff and the unfinished 0xc3 each become their
  // own U+FFFD, the bytes ef bf bd.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f é ☆ 🌠", "\"\x7f é ☆ 🌠\""},
      {"'/", R"("'/")"},
      // Bytes that are not UTF-8 would make the message unreadable.
      {"bad\xff\xc3", "\"bad\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    // A fresh string for each row, because the function appends and earlier text would stay in
    // front.
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

TEST(ChannelMessages, EveryMessageOfEveryFamily) {
  struct Case {
    JsonText json;
    const char* expected;
  };
  // One row with two flags, to show that they keep their order and that Trail goes out as
  // "streak", a name that can't be derived from the enumerator. The empty last member must appear
  // as null and not be left out.
  const QaResultDto row{"/n/a.jpg", {QaFlag::Wind, QaFlag::Trail}, 0.75f, 1200, 2.5f, {}};
  const Case cases[] = {
      {message_json(ScanProgress{3, 10}), R"({"type":"scanProgress","done":3,"total":10})"},
      {message_json(QaEvent{QaProgress{1, 2}}), R"({"type":"qaProgress","done":1,"total":2})"},
      {message_json(QaEvent{QaStage{"tracks"}}), R"({"type":"qaStage","stage":"tracks"})"},
      {message_json(QaEvent{QaDone{}}), R"({"type":"qaDone","results":[]})"},
      {message_json(QaEvent{QaDone{{row}}}),
       R"({"type":"qaDone","results":[{"path":"/n/a.jpg","flags":["wind","streak"],)"
       R"("score":0.75,"star_count":1200,"hfd":2.5,"message":null}]})"},
      {message_json(QaEvent{QaFailed{"poisoned lock: \"x\""}}),
       R"({"type":"qaFailed","message":"poisoned lock: \"x\""})"},
      {message_json(StackEvent{StackProgress{5, 40, 123}}),
       R"({"type":"progress","done":5,"total":40,"ms":123})"},
      {message_json(StackEvent{PreviewReady{7}}), R"({"type":"previewReady","version":7})"},
      {message_json(StackEvent{StackCancelled{}}), R"({"type":"cancelled"})"},
      {message_json(StackEvent{FrameSkipped{4, "LoadFailed(\"x\")"}}),
       R"j({"type":"skipped","index":4,"reason":"LoadFailed(\"x\")"})j"},
      {message_json(StackEvent{StackDone{12, 3, true, 6000, 4000}}),
       R"({"type":"done","stacked":12,"skipped":3,"cancelled":true,"width":6000,"height":4000})"},
      {message_json(StackEvent{StackFailed{"nothing to stack: the frame source is empty"}}),
       R"({"type":"failed","message":"nothing to stack: the frame source is empty"})"},
      {message_json(StackEvent{StackStatus{"master_dark", 16}}),
       R"({"type":"status","phase":"master_dark","count":16})"},
      {message_json(VideoEvent{VideoProgress{2, 9, "melt"}}),
       R"({"type":"videoProgress","done":2,"total":9,"phase":"melt"})"},
      {message_json(VideoEvent{VideoStatus{"hot_map", 24}}),
       R"({"type":"videoStatus","phase":"hot_map","count":24})"},
      {message_json(VideoEvent{VideoDone{"/out/v.avi", 300}}),
       R"({"type":"videoDone","path":"/out/v.avi","frames":300})"},
      {message_json(VideoEvent{VideoCancelled{}}), R"({"type":"videoCancelled"})"},
      {message_json(VideoEvent{VideoFailed{"frame is too small for H.264"}}),
       R"({"type":"videoFailed","message":"frame is too small for H.264"})"},
  };
  // Compares the text itself instead of a parsed value, so a reordered key or an added space fails
  // as well.
  for (const Case& c : cases) EXPECT_EQ(c.json.text, c.expected);
}

TEST(ChannelMessages, SkipReasonsAreEscapedOnceMoreOnTheWire) {
  // The reason is already debug text with escapes of its own. A quote in the input becomes \"
  // here, and the JSON writer then escapes both of those characters, giving \\\" on the wire; the
  // line break becomes \n and then \\n.
  const std::string reason = core::skip_reason_text(core::LoadFailed{"bad \"x\"\nend"});
  const JsonText text = message_json(StackEvent{FrameSkipped{2, reason}});
  EXPECT_EQ(text.text,
            R"j({"type":"skipped","index":2,"reason":"LoadFailed(\"bad \\\"x\\\"\\nend\")"})j");
  // After parsing, the page holds the debug text: \" and the two characters \n.
  EXPECT_EQ(Json::parse(text.text)["reason"], R"(LoadFailed("bad \"x\"\nend"))");

  // This reason contains no quotes or backslashes, so parsing gives back the same text that
  // skip_reason_text produced.
  const std::string mismatch =
      core::skip_reason_text(core::DimensionMismatch{{6000, 4000}, {4000, 6000}});
  EXPECT_EQ(Json::parse(message_json(StackEvent{FrameSkipped{0, mismatch}}).text)["reason"],
            "DimensionMismatch { expected: (6000, 4000), got: (4000, 6000) }");
}

// Counts what it is sent and refuses nothing; stands in for the transport.
class CountingChannel final : public platform::Channel {
 public:
  // Keeps the texts in call order, which the test below relies on. The override is noexcept, so a
  // failed allocation in push_back would end the program.
  void send(std::string json) noexcept override { sent.push_back(std::move(json)); }
  std::vector<std::string> sent;
};

TEST(ChannelMessages, SendHandsTheTextToTheChannel) {
  CountingChannel channel;
  send(channel, ScanProgress{1, 2});
  send(channel, QaEvent{QaStage{"tracks"}});
  send(channel, StackEvent{StackCancelled{}});
  send(channel, VideoEvent{VideoCancelled{}});
  // Comparing the whole vector checks the order of the messages and that each call sent exactly
  // one.
  EXPECT_EQ(channel.sent, (std::vector<std::string>{
                              R"({"type":"scanProgress","done":1,"total":2})",
                              R"({"type":"qaStage","stage":"tracks"})",
                              R"({"type":"cancelled"})",
                              R"({"type":"videoCancelled"})",
                          }));
}

TEST(AnswerRows, FrameInfoBothForms) {
  // The second row leaves its optional fields unset, and they must come out as null, while its
  // mtime of 0 stays a number. The third holds the other alternative, which changes "status" and
  // reduces the row to a path and a message.
  const std::vector<FrameInfo> rows{
      FrameInfoOk{"/n/IMG_1.CR2", 6000, 4000, core::SourceFormat::Raw, "2024:08:12 22:10:05", 800u,
                  0.1f, 2.8f, 1723500000},
      FrameInfoOk{"/n/b.png", 640, 480, core::SourceFormat::Png, std::nullopt, std::nullopt,
                  std::nullopt, std::nullopt, 0},
      FrameInfoError{"/n/c.jpg", "io error: No such file or directory (os error 2)"},
  };
  EXPECT_EQ(frame_infos_json(rows).text,
            R"([{"status":"ok","path":"/n/IMG_1.CR2","width":6000,"height":4000,"kind":"Raw",)"
            R"("taken_at":"2024:08:12 22:10:05","iso":800,"exposure_s":0.1,"aperture":2.8,)"
            R"("mtime":1723500000},)"
            R"({"status":"ok","path":"/n/b.png","width":640,"height":480,"kind":"Png",)"
            R"("taken_at":null,"iso":null,"exposure_s":null,"aperture":null,"mtime":0},)"
            R"({"status":"error","path":"/n/c.jpg",)"
            R"j("message":"io error: No such file or directory (os error 2)"}])j");
}

TEST(AnswerRows, QualityRowsAndExtensionGroups) {
  // The extremes of each column: a NaN becomes null, and the largest 64-bit count must keep all
  // its digits, which a detour through double would round up to 18446744073709551616. In row c the
  // same literal 0 gives 0.0 for the float fields and 0 for the count.
  const std::vector<QaResultDto> rows{
      {"a", {}, 1.0f, 0, std::numeric_limits<float>::quiet_NaN(), {}},
      {"b",
       {QaFlag::Focus, QaFlag::Wind, QaFlag::Cloud, QaFlag::Shift, QaFlag::Trail},
       -0.25f,
       18446744073709551615ull,
       1e-7f,
       {}},
      {"c", {}, 0, 0, 0, "not a JPEG file: starts with 0x00 0x00"},
  };
  EXPECT_EQ(qa_results_json(rows).text,
            R"([{"path":"a","flags":[],"score":1.0,"star_count":0,"hfd":null,"message":null},)"
            R"({"path":"b","flags":["focus","wind","cloud","shift","streak"],"score":-0.25,)"
            R"("star_count":18446744073709551615,"hfd":1e-7,"message":null},)"
            R"({"path":"c","flags":[],"score":0.0,"star_count":0,"hfd":0.0,)"
            R"("message":"not a JPEG file: starts with 0x00 0x00"}])");
  EXPECT_EQ(qa_results_json({}).text, "[]");
  // A group without extensions still writes its empty array.
  const std::vector<ExtensionGroup> groups{{"PNG", {"png"}}, {"X", {}}};
  EXPECT_EQ(extension_groups_json(groups).text,
            R"([{"name":"PNG","extensions":["png"]},{"name":"X","extensions":[]}])");
}

}  // namespace messages_tests
}  // namespace lumivane::app
