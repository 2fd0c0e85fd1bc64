// Where the web view keeps the game page's own data (local storage, IndexedDB, Cache API storage,
// its disk caches, media keys, HSTS), and the one-time move of that data out of the places the
// web view used when it was left to choose them itself.
//
// Left alone, the web view keeps page data under $XDG_DATA_HOME/<executable name>/ and
// $XDG_CACHE_HOME/<executable name>/: a renamed executable loses the player's saves, two builds
// with different application identifiers share them, and clearing ~/.cache drops Cache API data.
// The program therefore gives the web view directories inside its own data directory.
//
// Blocking file operations; called once on the UI thread during startup, before any web view
// exists. Not meant to run while a web view uses the directories.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tess {

// The web view's two base directories.
struct WebViewDirectories {
  std::filesystem::path data;   // what must survive: storage, local storage, IndexedDB, media keys
  std::filesystem::path cache;  // what the web view can rebuild, kept here all the same
};

// <data_dir>/webview and <data_dir>/webview/cache.
WebViewDirectories webview_directories(const std::filesystem::path& data_dir);

// Where a web view without directories of its own kept its data for this executable:
// $XDG_DATA_HOME/<name> and $XDG_CACHE_HOME/<name> (with the usual fall-backs to ~/.local/share
// and ~/.cache), <name> being the executable's file name. None when the home directory or the
// executable's name cannot be found.
std::optional<WebViewDirectories> legacy_webview_directories();

// The same for a given executable name and environment values (empty: unset). None for an empty
// or "."/".." name, or when no absolute base can be found.
std::optional<WebViewDirectories> legacy_webview_directories(const std::string& executable_name,
                                                             const std::string& xdg_data_home,
                                                             const std::string& xdg_cache_home,
                                                             const std::string& home);

// Moves what the web view wrote under `legacy` into `target`, entry by entry (only the names the
// web view writes; anything else in the legacy directories is left where it is). An entry is
// moved only when `target` has none of that name yet, so data already in `target` is never
// overwritten, and a second call finds nothing to do. A move across file systems copies the entry
// whole, then removes the original; an entry whose move fails stays where it was, and no partial
// copy is left in `target`. Logs one Info line if anything moved and one Warn line naming the
// failures if any failed. Emptied legacy directories are removed. Never fails the caller.
void move_legacy_webview_data(const WebViewDirectories& legacy, const WebViewDirectories& target);

}  // namespace tess
