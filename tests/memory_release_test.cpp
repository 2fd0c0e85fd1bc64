// Giving memory back after a burst of released bodies, once the page has gone quiet. What the
// trim gives back is shown by the window benchmark (bench/run-window-bench).
#include "app/memory_release.h"

#include <gtest/gtest.h>

#include <thread>

#include "test_support.h"

namespace tess {
namespace {

using namespace std::chrono_literals;

constexpr MemoryReleaseOptions kOptions{1 << 20, 1s, 20ms};

class MemoryReleaseTest : public ::testing::Test {
 protected:
  Runtime rt{2, 1};
  MemoryRelease release{kOptions};
  void SetUp() override { rt.spawn(release.run(rt.blocking())); }
};

TEST_F(MemoryReleaseTest, TrimsOnceAfterABurstHasGoneQuietAndNotWhileBodiesKeepComing) {
  // Bodies keep being released, a little more often than the quiet period: no trim meanwhile.
  const auto busy_until = Clock::now() + 1500ms;
  while (Clock::now() < busy_until) {
    release.note_released(256 << 10);
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(release.trims(), 0u);
  }
  ASSERT_TRUE(test::eventually([&] { return release.trims() == 1; }, 5s));
  // Nothing more released: nothing more to give back.
  std::this_thread::sleep_for(kOptions.quiet * 2);
  EXPECT_EQ(release.trims(), 1u);

  // A second burst is given back too.
  release.note_released(2 << 20);
  ASSERT_TRUE(test::eventually([&] { return release.trims() == 2; }, 5s));
}

TEST_F(MemoryReleaseTest, ReleasesBelowTheBurstSizeAreNotWorthATrim) {
  release.note_released((1 << 20) - 1);
  std::this_thread::sleep_for(kOptions.quiet * 2);
  EXPECT_EQ(release.trims(), 0u);
  release.note_released(1);  // together they make a burst
  EXPECT_TRUE(test::eventually([&] { return release.trims() == 1; }, 5s));
}

}  // namespace
}  // namespace tess
