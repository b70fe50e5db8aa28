/*
 * Handlers for the commands that read or replace one settings value in the shared state, plus the
 * function that puts them in the dispatcher's table. Parameters and knobs are linked one way:
 * storing knobs also rewrites the parameters, while storing parameters leaves the knobs as they
 * were. The beacon switch and the analysis generation are atomics, so their commands take no lock
 * at all.
 */
#include "desktop/app/state_commands.hpp"

#include <vector>

#include "desktop/app/records.hpp"

namespace lumivane::app {
namespace {

// A getter answers a copy taken under the cell's lock; a setter replaces the
// whole value and stores it unchecked. Each body takes one lock at a time.

JsonText params_json(const core::TrailParams& params) {
  JsonWriter out;
  write_trail_params(out, params);
  return std::move(out).take();
}

JsonText strokes_json(const std::vector<BrushStrokeDto>& strokes) {
  JsonWriter out;
  write_brush_strokes(out, strokes);
  return std::move(out).take();
}

BodyResult cancel_analysis(const AppContext& c, const NoArgs&) {
  // Raising the counter is the whole cancellation: with the counter at 4, the run numbered 4 is
  // stale once it reads 5. Nothing here waits for that run to stop.
  advance_generation(*c.state->analysis_generation);
  return json_null();
}

BodyResult get_streak_params(const AppContext& c, const NoArgs&) {
  // The lock guard is a temporary that dies at the end of this statement, so the JSON is built
  // with the cell already free again.
  const core::TrailParams params = *c.state->trail_params->lock();
  return params_json(params);
}

BodyResult set_streak_params(const AppContext& c, const TrailParamsArgs& args) {
  *c.state->trail_params->lock() = args.params;
  return json_null();
}

BodyResult default_streak_params(const AppContext&, const NoArgs&) {
  // Answers freshly initialised parameters and changes no state; to put them in force, a caller
  // has to send them back through set_streak_params.
  return params_json(core::TrailParams{});
}

BodyResult get_streak_knobs(const AppContext& c, const NoArgs&) {
  const core::TrailKnobs knobs = *c.state->trail_knobs->lock();
  JsonWriter out;
  write_trail_knobs(out, knobs);
  return std::move(out).take();
}

// The knobs are stored as received; the parameters derived from them replace
// any set one by one. The two locks are never held together.
BodyResult set_streak_knobs(const AppContext& c, const TrailKnobsArgs& args) {
  const core::TrailKnobs& knobs = args.knobs;
  *c.state->trail_knobs->lock() = knobs;
  // Derived from the request's own knobs and not read back from the cell, so a set_streak_knobs
  // running at the same time cannot mix its values into this result.
  const core::TrailParams params = core::knobs_to_params(knobs);
  *c.state->trail_params->lock() = params;
  return json_null();
}

BodyResult get_manual_strokes(const AppContext& c, const NoArgs&) {
  const std::vector<BrushStrokeDto> strokes = *c.state->trail_brush_strokes->lock();
  return strokes_json(strokes);
}

BodyResult set_manual_strokes(const AppContext& c, const StrokesArgs& args) {
  *c.state->trail_brush_strokes->lock() = args.strokes;
  return json_null();
}

BodyResult get_calm_strokes(const AppContext& c, const NoArgs&) {
  const std::vector<BrushStrokeDto> strokes = *c.state->dark_brush_strokes->lock();
  return strokes_json(strokes);
}

BodyResult set_calm_strokes(const AppContext& c, const StrokesArgs& args) {
  *c.state->dark_brush_strokes->lock() = args.strokes;
  return json_null();
}

BodyResult get_beacon_detect(const AppContext& c, const NoArgs&) {
  // Relaxed order makes the read atomic but orders nothing else: seeing the switch on says nothing
  // about writes to other cells.
  return json_bool(c.state->beacon_detect->load(std::memory_order_relaxed));
}

BodyResult set_beacon_detect(const AppContext& c, const BeaconDetectArgs& args) {
  c.state->beacon_detect->store(args.on, std::memory_order_relaxed);
  return json_null();
}

}  // namespace

void add_state_commands(BodyTable& table) {
  // The string is the name a command is found by and the second argument its handler, so a handler
  // can be renamed freely while a changed string breaks the callers. Inserting at the end keeps
  // entries that are already in the table.
  table.insert(table.end(), {
                                body<"cancel_analysis", cancel_analysis>(),
                                body<"get_streak_params", get_streak_params>(),
                                body<"set_streak_params", set_streak_params>(),
                                body<"default_streak_params", default_streak_params>(),
                                body<"get_streak_knobs", get_streak_knobs>(),
                                body<"set_streak_knobs", set_streak_knobs>(),
                                body<"get_manual_strokes", get_manual_strokes>(),
                                body<"set_manual_strokes", set_manual_strokes>(),
                                body<"get_calm_strokes", get_calm_strokes>(),
                                body<"set_calm_strokes", set_calm_strokes>(),
                                body<"get_beacon_detect", get_beacon_detect>(),
                                body<"set_beacon_detect", set_beacon_detect>(),
                            });
}

}  // namespace lumivane::app
