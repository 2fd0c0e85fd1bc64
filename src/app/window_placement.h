// Where the main window was when the player closed it: its position and size when neither
// maximised nor fullscreen, and whether it was maximised or fullscreen. Kept in window.json in the
// data directory, written when the window closes and read at the next start. The numbers are the
// window toolkit's own (GTK: the position of the frame and the size of the content, in logical
// pixels; Windows: the frame's normal placement in physical pixels); each platform reads only
// what it wrote.
//
// The toolkit calls are the shells'; the record, its checks and the decision whether a saved place
// can be used on the monitors there are now live here. Plain functions; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "app/window.h"

namespace tess::window {

// A rectangle of the desktop: its top left corner and its size.
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Placement {
  Rect normal;  // the window's place when neither maximised nor fullscreen
  bool maximized = false;
  bool fullscreen = false;
  bool operator==(const Placement&) const = default;
};

inline constexpr std::string_view kPlacementFileName = "window.json";

// Sizes outside [kMinWidth x kMinHeight, kMaxSide] and corners beyond +-kMaxCoordinate make a
// record unusable: no toolkit reports them for a window a player could see.
inline constexpr int kMaxSide = 16384;
inline constexpr int kMaxCoordinate = 65536;

// How much of the saved window must lie on one monitor's work area for the place to be used: its
// top kMinVisibleHeight rows (where the title bar is), over at least kMinVisibleWidth of its
// width, enough for the player to grab it and move the window.
inline constexpr int kMinVisibleWidth = 160, kMinVisibleHeight = 48;

// The record as written: {"x":..,"y":..,"width":..,"height":..,"maximized":..,"fullscreen":..},
// compact, in this order.
std::string placement_document(const Placement& placement);

// The record in `text`, read strictly (every key required, a repeated key or a number out of
// range makes it invalid); none when invalid.
std::optional<Placement> read_placement(std::string_view text);

// window.json of `data_dir`; none when missing, unreadable or invalid (a damaged file is
// ignored: the window then opens as at a first start).
std::optional<Placement> load_placement(const std::filesystem::path& data_dir);

// Replaces window.json of `data_dir` whole (never a part of it on disk). Returns the error.
std::error_code save_placement(const std::filesystem::path& data_dir, const Placement& placement);

// The saved placement to restore on the monitors there are now (their work areas): `saved` when
// its top rows lie on one of them (kMinVisibleWidth, kMinVisibleHeight), its size made no larger
// than that monitor's work area (nor smaller than the window's minimum); else none, and the window
// opens where it opens at a first start. None also without a saved placement or without monitors.
std::optional<Placement> placement_to_restore(const std::optional<Placement>& saved,
                                              std::span<const Rect> monitors);

}  // namespace tess::window
