/*
 * Feeds a DragTracker the toolkit's signals by hand and compares the JSON events it emits with the
 * expected ones. Paths arrive through data some time after the motion that asks for them, and a
 * leave is settled only when the executor runs. Each test therefore uses run_all to decide whether
 * a drop or a new motion comes in before the leave counts.
 */
#include "desktop/shell/drag.hpp"

#include <gtest/gtest.h>

#include "desktop/shell/tests/fakes.hpp"

namespace lumivane::shell {
namespace drag_tests {

using testing::ManualExecutor;

const std::vector<std::string> kPaths{"/photos/a.cr2", "/photos/b c.jpg"};
const std::string kEnter =
    R"({"type":"enter","paths":["/photos/a.cr2","/photos/b c.jpg"],"position":{"x":12,"y":34}})";
const std::string kOver = R"({"type":"over","position":{"x":40,"y":50}})";
const std::string kDrop =
    R"({"type":"drop","paths":["/photos/a.cr2","/photos/b c.jpg"],"position":{"x":40,"y":50}})";
const std::string kLeave = R"({"type":"leave"})";

class DragTest : public ::testing::Test {
 protected:
  // Declared above drags because members are initialized in declaration order and drags is built
  // from it.
  std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
  std::vector<std::string> events;
  std::shared_ptr<DragTracker> drags =
      DragTracker::create([this](std::string e) { events.push_back(std::move(e)); }, executor);
};

TEST_F(DragTest, ADropAfterTheToolkitsLeaveIsNoLeave) {
  EXPECT_TRUE(drags->motion({12, 34}));  // the first motion asks for the paths
  EXPECT_TRUE(drags->awaiting_data());
  EXPECT_FALSE(drags->data(kPaths));
  EXPECT_FALSE(drags->motion({40, 50}));
  drags->leave();  // sent just before the drop
  drags->drop({40, 50});
  // The paths from the hover are not reused: a drop waits for its own delivery, and data answers
  // true when that completes it.
  EXPECT_TRUE(drags->awaiting_data());
  EXPECT_TRUE(drags->data(kPaths));
  executor->run_all();
  EXPECT_EQ(events, (std::vector<std::string>{kEnter, kOver, kDrop}));
}

TEST_F(DragTest, LeavingWithoutADropIsALeave) {
  drags->motion({12, 34});
  drags->data(kPaths);
  drags->leave();
  EXPECT_EQ(events, (std::vector<std::string>{kEnter}));  // not yet: a drop may follow
  executor->run_all();
  EXPECT_EQ(events, (std::vector<std::string>{kEnter, kLeave}));
  EXPECT_TRUE(drags->motion({1, 1}));  // the next drag starts afresh
}

TEST_F(DragTest, MovingBackBeforeTheLeaveSettlesKeepsTheDrag) {
  drags->motion({12, 34});
  drags->data(kPaths);
  drags->leave();
  // Cancels the pending leave, so the page sees an over and neither a leave nor a second enter.
  drags->motion({40, 50});
  executor->run_all();
  EXPECT_EQ(events, (std::vector<std::string>{kEnter, kOver}));
}

TEST_F(DragTest, ADragThatLeavesBeforeItsPathsArriveSendsNothing) {
  drags->motion({12, 34});
  drags->leave();
  executor->run_all();
  // The settled leave also ends the wait for paths. No enter was sent, so no leave is owed.
  EXPECT_FALSE(drags->awaiting_data());
  EXPECT_FALSE(drags->data(kPaths));  // late data of a gone drag
  EXPECT_TRUE(events.empty());
}

TEST_F(DragTest, ADragWithoutFilesIsLeftToTheView) {
  drags->motion({12, 34});
  drags->data({});
  EXPECT_TRUE(drags->refused());
  // False although no paths are held: a refused drag does not ask again. The refusal lasts until
  // the leave settles.
  EXPECT_FALSE(drags->motion({40, 50}));
  drags->leave();
  executor->run_all();
  EXPECT_FALSE(drags->refused());
  EXPECT_TRUE(events.empty());
}

TEST_F(DragTest, ADropWithoutFilesEndsTheDragWithALeave) {
  drags->motion({12, 34});
  drags->data(kPaths);
  drags->leave();
  drags->drop({40, 50});
  EXPECT_FALSE(drags->data({}));
  executor->run_all();
  // The page already had an enter, so the failed drop must be closed with a leave.
  EXPECT_EQ(events, (std::vector<std::string>{kEnter, kLeave}));
}

TEST(DragEvents, PathsAreEscaped) {
  EXPECT_EQ(drag_enter_json({"/a \"q\"\\b"}, {-1, 0}),
            R"({"type":"enter","paths":["/a \"q\"\\b"],"position":{"x":-1,"y":0}})");
}

}  // namespace drag_tests
}  // namespace lumivane::shell
