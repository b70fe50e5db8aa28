// The fastest strata of the analysis quality sweep (lumivane-bench quality):
// each scene is written, analysed with trails and beacons, cleaned and
// scored against its truth, and must meet the sweep's goals. A row lists
// the goals its scene misses today; those are left unasserted (and said
// when they start to hold), every other goal fails the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/tests/test_files.hpp"
#include "desktop/app/testing/quality_sweep.hpp"
#include "tools/skygen/sweep.hpp"

namespace lumivane::app::testing {
namespace quality_sweep_tests {

namespace sg = tools::skygen;

struct Row {
  std::string_view horizon;
  std::string_view sky;
  std::uint64_t seed;
  std::vector<std::string_view> misses_today;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.horizon << "/" << r.sky << "/s" << r.seed; }

class QualitySweep : public ::testing::TestWithParam<Row> {};

TEST_P(QualitySweep, TheStratumMeetsTheGoalsItMeetsToday) {
  const Row& row = GetParam();
  const auto scene = sg::sweep_scene(sg::sweep_sizes().front(), row.horizon, row.sky, row.seed);
  ASSERT_TRUE(scene.has_value());
  const core::testing::TempDir temp;
  SweepRun run;
  run.folder = temp.path() / "scene";
  run.processors = 2;
  const auto score = score_sweep_scene(*scene, run);
  ASSERT_TRUE(score.ok()) << score.error();
  const std::string table = sweep_table_header() + "\n" + sweep_table_row(scene->name, *score);
  SCOPED_TRACE(table);
  const std::vector<std::string> missed = missed_goals(*score);
  for (const std::string& goal : missed) {
    const bool known =
        std::find(row.misses_today.begin(), row.misses_today.end(), goal) != row.misses_today.end();
    EXPECT_TRUE(known) << "misses the " << goal << " goal";
  }
  for (std::string_view goal : row.misses_today) {
    if (std::find(missed.begin(), missed.end(), goal) == missed.end()) {
      std::cout << scene->name << " now meets the " << goal << " goal: drop it from the row\n";
    }
  }
}

// 960 x 640 x 16 frames, one seed: the dark 8-bit sky over swaying tree
// tops, over small trees on hills and over lit windows, the plain sky over hills with headlights on
// their ground, and the Milky Way; about 25 s of CPU each under ASan, so
// the other strata are left to lumivane-bench quality. The miss is a fault
// still open: the headlights' frames graded "cloud".
INSTANTIATE_TEST_SUITE_P(Strata, QualitySweep,
                         ::testing::Values(Row{"trees", "dark", 1, {}}, Row{"hills", "dark", 1, {}},
                                           Row{"buildings", "dark", 1, {}},
                                           Row{"hills", "plain", 1, {"flags"}},
                                           Row{"flat", "milky-way", 1, {}}),
                         [](const auto& param_info) {
                           std::string name = std::string(param_info.param.horizon) + "_" +
                                              std::string(param_info.param.sky);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace quality_sweep_tests
}  // namespace lumivane::app::testing
