/*
 * Turns a window placement into JSON text and back, and decides whether a saved one fits the
 * present monitors. load_placement() hands the file's bytes to read_placement(), which checks each
 * number's range while parsing; save_placement() writes the text of placement_document().
 * placement_to_restore() touches no file and compares the record with the monitors alone.
 */
#include "app/window_placement.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>

#include "app/window.h"
#include "base/disk.h"
#include "base/json.h"

namespace tess::window {
namespace {

// An integer from `min` to `max`.
class IntSink final : public json::TargetSink<int> {
 public:
  // `max` must not be negative, since unsigned_integer() converts it to an unsigned type.
  IntSink(int min, int max) : min_(min), max_(max) {}
  bool unsigned_integer(json::Failure& f, std::uint64_t value) override {
    // Compared before the cast: 18446744073709551615 would become -1 as a signed number, which is
    // a valid x or y.
    if (value > static_cast<std::uint64_t>(max_)) return f.fail("number out of range");
    return store(f, static_cast<std::int64_t>(value));
  }
  bool negative(json::Failure& f, std::int64_t value) override { return store(f, value); }
  std::string_view expected() const override { return "an integer"; }

 private:
  // Both signs end here, so the lower bound also holds for positive input: a width of 959 fails
  // against the minimum of 960.
  bool store(json::Failure& f, std::int64_t value) {
    if (value < min_ || value > max_) return f.fail("number out of range");
    *out_ = static_cast<int>(value);
    return true;
  }
  int min_, max_;
};

class BoolSink final : public json::TargetSink<bool> {
 public:
  bool boolean(json::Failure&, bool value) override {
    *out_ = value;
    return true;
  }
  std::string_view expected() const override { return "a boolean"; }
};

}  // namespace

std::string placement_document(const Placement& p) {
  // Doubled braces print as single ones. The keys must match the fields in read_placement(), which
  // requires all six.
  return fmt::format(R"({{"x":{},"y":{},"width":{},"height":{},"maximized":{},"fullscreen":{}}})",
                     p.normal.x, p.normal.y, p.normal.width, p.normal.height, p.maximized,
                     p.fullscreen);
}

std::optional<Placement> read_placement(std::string_view text) {
  Placement p;
  IntSink x(-kMaxCoordinate, kMaxCoordinate), y(-kMaxCoordinate, kMaxCoordinate);
  IntSink width(kMinWidth, kMaxSide), height(kMinHeight, kMaxSide);
  BoolSink maximized, fullscreen;
  // The sinks write straight into `p` through these pointers, so each is bound before the read.
  x.bind(&p.normal.x);
  y.bind(&p.normal.y);
  width.bind(&p.normal.width);
  height.bind(&p.normal.height);
  maximized.bind(&p.maximized);
  fullscreen.bind(&p.fullscreen);
  const json::ObjectSink::Field fields[] = {
      {"x", &x, true},
      {"y", &y, true},
      {"width", &width, true},
      {"height", &height, true},
      {"maximized", &maximized, true},
      {"fullscreen", &fullscreen, true},
  };
  json::ObjectSink record("struct Placement", fields);
  // A failed read may already have stored some members; `p` is dropped whole, so no half-filled
  // record gets out.
  if (!json::read(text, record)) return std::nullopt;
  return p;
}

std::optional<Placement> load_placement(const std::filesystem::path& data_dir) {
  auto bytes = read_whole_file(data_dir / kPlacementFileName);
  if (!bytes) return std::nullopt;
  return read_placement(*bytes);
}

std::error_code save_placement(const std::filesystem::path& data_dir, const Placement& placement) {
  return replace_whole_file(data_dir / kPlacementFileName, placement_document(placement));
}

std::optional<Placement> placement_to_restore(const std::optional<Placement>& saved,
                                              std::span<const Rect> monitors) {
  if (!saved) return std::nullopt;
  const Rect& w = saved->normal;
  for (const Rect& m : monitors) {
    // In 64 bits: corners and sizes come from the disk and from the toolkit.
    const std::int64_t left = std::max<std::int64_t>(w.x, m.x);
    // The shared width is right - left, negative when the two lie apart. A window at x 1800, 1280
    // wide, on a monitor from 0 to 1920 shares 120, less than the 160 needed.
    const std::int64_t right =
        std::min<std::int64_t>(std::int64_t{w.x} + w.width, std::int64_t{m.x} + m.width);
    // On a monitor from y 0 to 1080 the last y accepted is 1032, as 1032 + 48 = 1080.
    const bool top_rows_inside =
        w.y >= m.y && std::int64_t{w.y} + kMinVisibleHeight <= std::int64_t{m.y} + m.height;
    if (top_rows_inside && right - left >= kMinVisibleWidth) {
      // A monitor smaller than the one it was saved on: no larger than this one's work area.
      Placement fitted = *saved;
      // The minimum is applied last and wins: a width of 2560 becomes 1920 on a 1920 monitor, but
      // 960 on one 800 wide. The corner stays as saved.
      fitted.normal.width = std::max(kMinWidth, std::min(w.width, m.width));
      fitted.normal.height = std::max(kMinHeight, std::min(w.height, m.height));
      return fitted;
    }
  }
  return std::nullopt;
}

}  // namespace tess::window
