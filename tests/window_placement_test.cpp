/*
 * Follows a window placement from disk to restored window: a record is saved and read back,
 * damaged JSON text is refused, and a saved rectangle is weighed against the monitors present now.
 * Loading, parsing and restoring each answer with an empty optional when there is nothing usable.
 * The tests share only the constant kSaved, so they can run in any order.
 */
#include "app/window_placement.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tess::window {
namespace {

// The last JSON text in ADamagedRecordIsIgnored spells out these same values, so change both
// together.
const Placement kSaved{{200, 120, 1400, 900}, true, false};

TEST(WindowPlacement, SavedAndLoadedAgain) {
  // The clock's tick count varies the name between runs, so an earlier run's record does not upset
  // the first-start check.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tess-placement-" +
                    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  EXPECT_EQ(load_placement(dir), std::nullopt) << "first start: nothing saved";
  ASSERT_FALSE(save_placement(dir, kSaved));
  EXPECT_EQ(load_placement(dir), kSaved);
  const Placement fullscreen{{-1600, -20, 960, 600}, false, true};
  ASSERT_FALSE(save_placement(dir, fullscreen));
  EXPECT_EQ(load_placement(dir), fullscreen);
  std::ifstream file(dir / kPlacementFileName, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(text,
            R"({"x":-1600,"y":-20,"width":960,"height":600,"maximized":false,"fullscreen":true})");
  // Windows refuses to delete a file that is still open, so the stream is closed first.
  file.close();
  std::filesystem::remove_all(dir);
}

TEST(WindowPlacement, ADamagedRecordIsIgnored) {
  // The y of -9999999 fits a 32-bit integer, so refusing it takes a range check and not just an
  // overflow check. A repeated key spoils the record even though each of its values is valid.
  const char* damaged[] = {
      "",
      "{",
      R"({"x":1,"y":2,"width":1280,"height":800,"maximized":false})",  // a key missing
      R"({"x":1,"y":2,"width":1280,"height":800,"maximized":false,"fullscreen":false,"x":3})",
      R"({"x":1.5,"y":2,"width":1280,"height":800,"maximized":false,"fullscreen":false})",
      R"({"x":"1","y":2,"width":1280,"height":800,"maximized":false,"fullscreen":false})",
      R"({"x":1,"y":2,"width":1280,"height":800,"maximized":0,"fullscreen":false})",
      R"({"x":1,"y":2,"width":100,"height":800,"maximized":false,"fullscreen":false})",
      R"({"x":1,"y":2,"width":1280,"height":99999,"maximized":false,"fullscreen":false})",
      R"({"x":99999999999,"y":2,"width":1280,"height":800,"maximized":false,"fullscreen":false})",
      R"({"x":1,"y":-9999999,"width":1280,"height":800,"maximized":false,"fullscreen":false})",
      R"({"x":1,"y":2,"width":1280,"height":800,"maximized":false,"fullscreen":false} x)",
      R"([1,2,1280,800,false,false])",
  };
  for (const char* text : damaged) {
    EXPECT_EQ(read_placement(text), std::nullopt) << text;
  }
  // Keys of a later version are skipped.
  EXPECT_EQ(read_placement(R"({"monitor":"DP-1","x":200,"y":120,"width":1400,"height":900,)"
                           R"("maximized":true,"fullscreen":false})"),
            kSaved);
}

TEST(WindowPlacement, RestoredOnlyWhereThePlayerCanReachIt) {
  const Rect left{0, 0, 1600, 1000}, right{1600, 0, 1920, 1080};
  struct Case {
    const char* name;
    Rect window;
    std::vector<Rect> monitors;
    bool restored;
  };
  // At x 1400 the left monitor still shows 1600 - 1400 = 200 pixels of the window's width, which
  // is enough; at x 1500 it shows 100, which is not.
  const Case cases[] = {
      {"inside", {200, 120, 1400, 900}, {left}, true},
      {"on the second monitor", {2000, 100, 1280, 800}, {left, right}, true},
      {"its monitor removed", {2000, 100, 1280, 800}, {left}, false},
      {"across two monitors", {1000, 100, 1280, 800}, {left, right}, true},
      {"mostly off the right edge, title bar reachable", {1400, 100, 1280, 800}, {left}, true},
      {"only a sliver on screen", {1500, 100, 1280, 800}, {left}, false},
      {"title bar above the screen", {200, -100, 1280, 800}, {left}, false},
      {"title bar below the screen", {200, 960, 1280, 800}, {left}, false},
      {"no monitors reported", {200, 120, 1400, 900}, {}, false},
  };
  for (const auto& c : cases) {
    const Placement saved{c.window, false, false};
    EXPECT_EQ(placement_to_restore(saved, c.monitors).has_value(), c.restored) << c.name;
  }
  EXPECT_EQ(placement_to_restore(std::nullopt, std::vector<Rect>{left}), std::nullopt);

  // Saved on a larger monitor than the one it is on now: no larger than this one.
  const Placement large{{100, 50, 2400, 1400}, true, false};
  const Rect small{0, 0, 1366, 728};
  // Only the size is cut to the monitor's; the corner and the maximized flag stay as saved.
  EXPECT_EQ(placement_to_restore(large, std::vector<Rect>{small}),
            (Placement{{100, 50, 1366, 728}, true, false}));
  // The minimum size wins over the monitor's, so 800 by 500 does not shrink the window below it.
  EXPECT_EQ(placement_to_restore(large, std::vector<Rect>{{0, 0, 800, 500}}),
            (Placement{{100, 50, kMinWidth, kMinHeight}, true, false}));
}

}  // namespace
}  // namespace tess::window
