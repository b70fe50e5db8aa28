#include "desktop/jobs/calibration.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/jobs/decode.hpp"

namespace lumivane::jobs {
namespace {

class BuildCalibration : public ::testing::Test {
 protected:
  Result<Calibration, std::string> build(const std::vector<std::string>& darks, bool self_hot) {
    const auto status = [this](std::string_view phase, std::uint64_t count) {
      statuses_.push_back(std::string(phase) + " " + std::to_string(count));
    };
    return build_calibration(lights_, darks, self_hot, flags_, cache_, status);
  }

  std::vector<core::ImageProbe> lights_ = {unreadable_probe("a.tif")};
  core::RunFlags flags_;
  CalibrationCell cache_;
  std::vector<std::string> statuses_;
};

TEST_F(BuildCalibration, NoDarksAndNoHotRepairGiveNoCalibrationAndEmptyTheCache) {
  *cache_.lock() = std::make_shared<CalibrationCache>();
  auto built = build({}, false);
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(built->is_none());
  EXPECT_EQ(*cache_.lock(), nullptr);
  EXPECT_TRUE(statuses_.empty());
}

TEST_F(BuildCalibration, DarksOrHotRepairFailUntilTheBuildersExist) {
  const auto cached = std::make_shared<CalibrationCache>();
  *cache_.lock() = cached;
  for (const auto& [darks, self_hot] : {std::pair{std::vector<std::string>{"d.tif"}, false},
                                        std::pair{std::vector<std::string>{}, true},
                                        std::pair{std::vector<std::string>{"d.cr2"}, true}}) {
    EXPECT_EQ(build(darks, self_hot).error(),
              "dark frames and hot-pixel removal are not available yet");
  }
  EXPECT_EQ(*cache_.lock(), cached);
  EXPECT_TRUE(statuses_.empty());
}

}  // namespace
}  // namespace lumivane::jobs
