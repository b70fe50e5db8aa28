/*
 * Checks what guard_boundary makes of exceptions, comparing both its result and the exact text it
 * writes to standard error. A table runs the form with a fallback answer through run_guarded,
 * which returns the two together; the other tests cover a call without a fallback and a fallback
 * that itself throws. Standard error is captured for the whole process, so each capture is read
 * back before the next begins.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "core/support/invariant.hpp"
#include "desktop/platform/boundary.hpp"

namespace lumivane::platform {
namespace boundary_tests {

// Has no what(), so its case expects the fixed text "unknown exception" in both answer and log.
struct NotAnException {};

// What a boundary gives back and what it wrote to standard error.
struct Outcome {
  std::string answer;
  std::string log;
};

Outcome run_guarded(const std::function<std::string()>& body) {
  ::testing::internal::CaptureStderr();
  std::string answer = guard_boundary(
      "test job", body, [](const char* what) { return "failed: " + std::string(what); });
  // Reading the log also ends the capture, so it must follow the guarded call.
  return {std::move(answer), ::testing::internal::GetCapturedStderr()};
}

TEST(GuardBoundary, EveryEscapingExceptionIsLoggedThenAnswered) {
  struct Case {
    const char* name;
    std::function<std::string()> body;
    Outcome expected;
  };
  const Case cases[] = {
      {"a broken invariant",
       []() -> std::string { throw InvariantError("poisoned lock: another task failed inside"); },
       {"failed: poisoned lock: another task failed inside",
        "lumivane: test job: poisoned lock: another task failed inside\n"}},
      {"another standard exception",
       []() -> std::string { throw std::runtime_error("disk on fire"); },
       {"failed: disk on fire", "lumivane: test job: disk on fire\n"}},
      {"something that is no exception",
       []() -> std::string { throw NotAnException{}; },
       {"failed: unknown exception", "lumivane: test job: unknown exception\n"}},
      {"a body that returns", [] { return std::string("the answer"); }, {"the answer", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = run_guarded(c.body);
    EXPECT_EQ(got.answer, c.expected.answer);
    EXPECT_EQ(got.log, c.expected.log);
  }
}

TEST(GuardBoundary, APlaceWithNothingToAnswerStillLogs) {
  ::testing::internal::CaptureStderr();
  guard_boundary("pool", [] { throw InvariantError("job frame index out of range"); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "lumivane: pool: job frame index out of range\n");
}

TEST(GuardBoundary, AFailingAnswerGoesToTheCaller) {
  ::testing::internal::CaptureStderr();
  // Both throws share a type, so EXPECT_THROW alone cannot tell them apart; the log checked below
  // shows "first" was written and "second" was not.
  EXPECT_THROW(guard_boundary(
                   "test job", [] { throw std::runtime_error("first"); },
                   [](const char*) { throw std::runtime_error("second"); }),
               std::runtime_error);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "lumivane: test job: first\n");
}

}  // namespace boundary_tests
}  // namespace lumivane::platform
