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

// 960 x 640 x 16 frames: each horizon under the dark 8-bit sky and each
// sky over a horizon, one seed. The misses are faults still open: false
// trails on swaying tree tops under a dark sky; under light pollution a
// sharp frame graded "focus" and the HFD read high; in a sparse field the
// clouded frame not graded "cloud" and the HFD read high.
INSTANTIATE_TEST_SUITE_P(
    Strata, QualitySweep,
    ::testing::Values(Row{"none", "dark", 1, {}}, Row{"flat", "plain", 1, {}},
                      Row{"hills", "dark", 1, {}}, Row{"trees", "dark", 1, {"false", "streak"}},
                      Row{"forest", "dark", 1, {}}, Row{"buildings", "dark", 1, {}},
                      Row{"none", "moonlit", 1, {}}, Row{"flat", "milky-way", 1, {}},
                      Row{"trees", "noise2", 1, {}}, Row{"trees", "gradient", 1, {"flags", "hfd"}},
                      Row{"trees", "sparse", 1, {"flags", "hfd"}}),
    [](const auto& param_info) {
      std::string name =
          std::string(param_info.param.horizon) + "_" + std::string(param_info.param.sky);
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace quality_sweep_tests
}  // namespace lumivane::app::testing
