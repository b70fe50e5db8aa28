#include "tools/skygen/truth.hpp"

#include <nlohmann/json.hpp>

namespace lumivane::tools::skygen {
namespace {

using Json = nlohmann::ordered_json;

Json segment_json(const TruthSegment& s) {
  return Json{{"kind", object_kind_name(s.kind)},
              {"object", s.object},
              {"x1", s.x1},
              {"y1", s.y1},
              {"x2", s.x2},
              {"y2", s.y2},
              {"width", s.width},
              {"dotted", s.dotted}};
}

Json point_json(const TruthPoint& p) {
  return Json{{"kind", object_kind_name(p.kind)},
              {"object", p.object},
              {"x", p.x},
              {"y", p.y},
              {"radius", p.radius}};
}

Json frame_json(const FrameTruth& f) {
  Json segments = Json::array();
  for (const TruthSegment& s : f.segments) segments.push_back(segment_json(s));
  Json points = Json::array();
  for (const TruthPoint& p : f.points) points.push_back(point_json(p));
  return Json{{"segments", std::move(segments)}, {"points", std::move(points)}};
}

Json hot_json(const std::vector<HotPixel>& pixels, bool with_frames) {
  Json out = Json::array();
  for (const HotPixel& h : pixels) {
    Json one{{"x", h.x}, {"y", h.y}};
    if (with_frames) one["frames"] = h.frames;
    out.push_back(std::move(one));
  }
  return out;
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
    Json f{{"frame", i}};
    if (i < files.frames.size()) {
      f["file"] = files.frames[i].file;
      f["taken_at"] = files.frames[i].taken_at;
    }
    Json body = frame_json(truth.frames[i]);
    f["segments"] = std::move(body["segments"]);
    f["points"] = std::move(body["points"]);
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
  return doc.dump(1) + "\n";
}

}  // namespace lumivane::tools::skygen
