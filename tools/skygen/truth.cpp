/*
 * Converts the ground truth of a series to a JSON document and reads part of that document back.
 * Writing assembles an ordered tree from small helpers and dumps it once at the end, so the order
 * of the assignments is the order of the keys. Reading mirrors the helpers: they fetch required
 * keys with at(), which throws, and read_truth_json is the one place where exceptions become an
 * error result. The kind names tie both directions together, since the reader looks a name up by
 * comparing it with what the writer would print.
 */
#include "tools/skygen/truth.hpp"

#include <exception>
#include <optional>
#include <stdexcept>

#include "core/support/nlohmann_json.hpp"

namespace lumivane::tools::skygen {
namespace {

using Json = nlohmann::ordered_json;

// segment_of requires every key written here, so a renamed or dropped key breaks reading.
Json segment_json(const TruthSegment& s) {
  return Json{{"kind", object_kind_name(s.kind)},
              {"object", s.object},
              {"x1", s.x1},
              {"y1", s.y1},
              {"x2", s.x2},
              {"y2", s.y2},
              {"width", s.width},
              {"dotted", s.dotted},
              {"peak1", s.peak1},
              {"peak2", s.peak2}};
}

Json point_json(const TruthPoint& p) {
  return Json{{"kind", object_kind_name(p.kind)},
              {"object", p.object},
              {"x", p.x},
              {"y", p.y},
              {"radius", p.radius}};
}

// Holds only the parts that static objects and frames share; truth_json adds stars and conditions
// to the frames itself. An empty list is still written as [], because frame_of rejects a missing
// key.
Json frame_json(const FrameTruth& f) {
  Json segments = Json::array();
  for (const TruthSegment& s : f.segments) segments.push_back(segment_json(s));
  Json points = Json::array();
  for (const TruthPoint& p : f.points) points.push_back(point_json(p));
  return Json{{"segments", std::move(segments)}, {"points", std::move(points)}};
}

// With with_frames set, the "frames" key is written even for an empty list, so both kinds of entry
// keep a uniform shape.
Json hot_json(const std::vector<HotPixel>& pixels, bool with_frames) {
  Json out = Json::array();
  for (const HotPixel& h : pixels) {
    Json one{{"x", h.x}, {"y", h.y}};
    if (with_frames) one["frames"] = h.frames;
    out.push_back(std::move(one));
  }
  return out;
}

// A new ObjectKind has to be added to this list as well as to object_kind_name, or its written
// name is refused on reading. The fallback name "unknown" matches nothing here.
std::optional<ObjectKind> kind_of_name(std::string_view name) {
  for (const ObjectKind k : {ObjectKind::Trail, ObjectKind::Strobe, ObjectKind::Beacon,
                             ObjectKind::Meteor, ObjectKind::StaticLine, ObjectKind::StaticLight}) {
    if (object_kind_name(k) == name) return k;
  }
  return std::nullopt;
}

// nlohmann throws on a missing key or a wrong type; read_truth_json turns that
// into its error text.
TruthSegment segment_of(const Json& j) {
  // The temporary string lives until the end of the full expression, so the view passed to
  // kind_of_name stays valid during the call.
  const auto kind = kind_of_name(j.at("kind").get<std::string>());
  // dump() keeps the JSON quotes, so a bad name reads as: unknown kind "comet".
  if (!kind) throw std::runtime_error("unknown kind " + j.at("kind").dump());
  return {*kind,
          j.at("object").get<std::uint32_t>(),
          j.at("x1").get<double>(),
          j.at("y1").get<double>(),
          j.at("x2").get<double>(),
          j.at("y2").get<double>(),
          j.at("width").get<double>(),
          j.at("dotted").get<bool>(),
          j.at("peak1").get<double>(),
          j.at("peak2").get<double>()};
}

TruthPoint point_of(const Json& j) {
  const auto kind = kind_of_name(j.at("kind").get<std::string>());
  if (!kind) throw std::runtime_error("unknown kind " + j.at("kind").dump());
  return {*kind, j.at("object").get<std::uint32_t>(), j.at("x").get<double>(),
          j.at("y").get<double>(), j.at("radius").get<double>()};
}

// Reads both the statics and the single frames. Stars and conditions may be absent, but once
// either is present all of its keys are required.
FrameTruth frame_of(const Json& j) {
  FrameTruth f;
  for (const Json& s : j.at("segments")) f.segments.push_back(segment_of(s));
  for (const Json& p : j.at("points")) f.points.push_back(point_of(p));
  if (j.contains("stars")) {
    const Json& s = j.at("stars");
    f.stars = StarsTruth{s.at("hfd").get<double>(), s.at("elongation").get<double>(),
                         s.at("count").get<std::uint32_t>()};
  }
  if (j.contains("conditions")) {
    const Json& c = j.at("conditions");
    // The values are matched to the members by position, so their order must follow the
    // declaration of FrameConditions. Without the key the defaults stay, for which any() is false.
    f.conditions = FrameConditions{
        c.at("defocus").get<double>(),    c.at("wind_px").get<double>(),
        c.at("cloud").get<double>(),      c.at("cloud_glow").get<double>(),
        c.at("cloud_bank").get<double>(), c.at("headlights").get<bool>(),
        c.at("sway_px").get<double>(),    c.at("spoilt").get<std::vector<std::string>>()};
  }
  return f;
}

}  // namespace

std::string_view object_kind_name(ObjectKind kind) noexcept {
  switch (kind) {
    case ObjectKind::Trail: return "trail";
    case ObjectKind::Strobe: return "strobe";
    case ObjectKind::Beacon: return "beacon";
    case ObjectKind::Meteor: return "meteor";
    case ObjectKind::StaticLine: return "static_line";
    case ObjectKind::StaticLight: return "static_light";
  }
  // Reached only by a value that is none of the enumerators.
  return "unknown";
}

std::string truth_json(const SeriesTruth& truth, const SeriesFiles& files) {
  Json doc;
  doc["generator"] = "skygen";
  doc["width"] = truth.width;
  doc["height"] = truth.height;
  doc["frame_count"] = truth.frame_count;
  doc["seed"] = truth.seed;
  doc["pole"] = Json{{"x", truth.pole_x}, {"y", truth.pole_y}};
  doc["rotation_per_frame"] = truth.rotation_per_frame;
  doc["edge_motion_px"] = truth.edge_motion_px;
  doc["exposure_s"] = truth.exposure_s;
  doc["interval_s"] = truth.interval_s;
  doc["ground_top"] = truth.ground_top;
  // "none" and "trees" get no key either, so this key alone does not tell them from "default".
  if (truth.horizon == "hills" || truth.horizon == "buildings") doc["horizon"] = truth.horizon;
  if (truth.milky_way) doc["milky_way"] = true;
  if (!files.frames.empty()) {
    doc["capture"] = Json{{"format", files.format},
                          {"orientation", files.orientation},
                          {"exposure", files.exposure},
                          {"iso", files.iso},
                          {"f_number", files.f_number}};
    if (files.raw) {
      doc["capture"]["raw"] = Json{{"cfa", files.raw->cfa},
                                   {"black", files.raw->black},
                                   {"white", files.raw->white},
                                   {"margin", files.raw->margin},
                                   {"preview", files.raw->preview}};
    }
  }
  doc["hot_pixels"] = hot_json(truth.hot_pixels, false);
  doc["flicker_pixels"] = hot_json(truth.flicker_pixels, true);
  doc["static"] = frame_json(truth.statics);
  Json frames = Json::array();
  for (std::size_t i = 0; i < truth.frames.size(); ++i) {
    // The index counts from 0. read_truth_json ignores it and goes by the position in the array.
    Json f{{"frame", i}};
    // The file list may be shorter than the frame list, but then read_truth_json refuses the
    // document: it accepts a file for every frame or for none.
    if (i < files.frames.size()) {
      f["file"] = files.frames[i].file;
      f["taken_at"] = files.frames[i].taken_at;
    }
    Json body = frame_json(truth.frames[i]);
    // Moved over one by one so that both lists sit beside "file" and "taken_at" instead of inside
    // a nested object.
    f["segments"] = std::move(body["segments"]);
    f["points"] = std::move(body["points"]);
    if (const auto& stars = truth.frames[i].stars) {
      f["stars"] =
          Json{{"hfd", stars->hfd}, {"elongation", stars->elongation}, {"count", stars->stars}};
    }
    // One changed value is enough to write the whole set: a frame with only the headlights on
    // still lists defocus 1, as frame_of needs all eight keys.
    if (const FrameConditions& c = truth.frames[i].conditions; c.any()) {
      f["conditions"] = Json{{"defocus", c.defocus},       {"wind_px", c.wind_px},
                             {"cloud", c.cloud},           {"cloud_glow", c.cloud_glow},
                             {"cloud_bank", c.cloud_bank}, {"headlights", c.headlights},
                             {"sway_px", c.sway_px},       {"spoilt", c.spoilt}};
    }
    frames.push_back(std::move(f));
  }
  doc["frames"] = std::move(frames);
  if (!files.darks.empty()) {
    Json darks = Json::array();
    for (const FrameFile& d : files.darks) {
      darks.push_back(Json{{"file", d.file}, {"taken_at", d.taken_at}});
    }
    doc["darks"] = std::move(darks);
  }
  // Indents by one space per level. dump() throws on strings that are not valid UTF-8.
  return doc.dump(1) + "\n";
}

// Seed, pole, rotation, timing, ground and horizon keep their defaults in the result, although the
// document lists some or all of them.
Result<ReadTruth> read_truth_json(std::string_view text) {
  try {
    const Json doc = Json::parse(text);
    ReadTruth out;
    SeriesTruth& t = out.truth;
    t.width = doc.at("width").get<std::uint32_t>();
    t.height = doc.at("height").get<std::uint32_t>();
    t.frame_count = doc.at("frame_count").get<std::uint32_t>();
    t.statics = frame_of(doc.at("static"));
    for (const Json& f : doc.at("frames")) {
      t.frames.push_back(frame_of(f));
      if (f.contains("file")) out.files.push_back(f.at("file").get<std::string>());
    }
    if (t.frames.size() != t.frame_count)
      return err(std::string("truth: frame_count differs from the frames listed"));
    // The file names carry no frame index. With three frames and no file for the second, files[1]
    // would name the third frame's file, so a partial list is an error.
    if (!out.files.empty() && out.files.size() != t.frames.size()) {
      return err(std::string("truth: some frames have no file"));
    }
    return out;
  } catch (const std::exception& e) {
    return err(std::string("truth: ") + e.what());
  }
}

}  // namespace lumivane::tools::skygen
