#include "app/desktop_install.h"

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <system_error>

#include "app/lib.h"
#include "base/config.h"
#include "base/disk.h"
#include "platform/platform.h"
#include "store/data_lock.h"

namespace tess::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIconSizes[] = {"128x128", "256x256"};

std::string app_id() {
  return std::string(config::kAppId);
}

fs::path entry_path(const Places& p) {
  return p.data_home / "applications" / (app_id() + ".desktop");
}

fs::path icon_path(const fs::path& root, std::string_view size) {
  return root / "icons" / "hicolor" / size / "apps" / (app_id() + ".png");
}

// `path` as one argument of an Exec key: quoted, with the characters that quoting does not
// cover escaped, then escaped again as a desktop-entry string value.
std::string exec_argument(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::string entry_text(const Places& p) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Comment=Runs the {} game server's web client from a local, long-lived cache\n"
      "Exec={}\n"
      "Icon={}\n"
      "Categories=Game;\n"
      "StartupWMClass={}\n"
      "Terminal=false\n",
      config::kProductName, config::kProductName, exec_argument(p.executable.string()), app_id(),
      config::kPackageName);
}

// The program `name` where a shell would find it: in the first folder of $PATH that holds a
// runnable file of that name (the system's usual folders when PATH is not set); none if none does.
std::optional<fs::path> find_program(std::string_view name) {
  const std::string folders =
      platform::environment("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::string_view rest = folders;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    const fs::path candidate = fs::path(folder.empty() ? "." : folder) / name;
    if (platform::is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Runs update-desktop-database on the user's applications folder when it is installed, so that
// menus see the change at once; its absence changes nothing else.
void refresh_menus(const Places& p, std::FILE* out) {
  const auto program = find_program("update-desktop-database");
  if (!program) return;
  const fs::path dir = p.data_home / "applications";
  if (platform::run_and_wait(*program, {"update-desktop-database", dir.string()}) == 0) {
    fmt::print(out, "updated the menu cache of {}\n", dir.string());
  }
}

}  // namespace

std::optional<Places> places_of_this_user() {
  auto data_dir = data_directory();
  auto exe = platform::executable_path();
  if (!data_dir || !exe || !exe->has_parent_path()) return std::nullopt;
  // data_directory() is <data home>/<app id>.
  return Places{data_dir->parent_path(), *exe, *data_dir};
}

int install(const Places& p, std::FILE* out, std::FILE* err) {
  const fs::path entry = entry_path(p);
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  if (auto failed = replace_whole_file(entry, entry_text(p))) {
    fmt::print(err, "cannot write {}: {}\n", entry.string(), failed.message());
    return 1;
  }
  fmt::print(out, "menu entry {} starts {}\n", entry.string(), p.executable.string());
  int status = 0;
  const fs::path shipped = p.executable.parent_path() / "share";
  for (auto size : kIconSizes) {
    const fs::path from = icon_path(shipped, size);
    const fs::path to = icon_path(p.data_home, size);
    if (!fs::exists(from, ec)) {
      fmt::print(out, "no {} icon beside the program ({}); the menu shows a generic one\n", size,
                 from.string());
      continue;
    }
    fs::create_directories(to.parent_path(), ec);
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      fmt::print(err, "cannot copy the icon to {}: {}\n", to.string(), ec.message());
      status = 1;
      continue;
    }
    fmt::print(out, "icon {}\n", to.string());
  }
  refresh_menus(p, out);
  return status;
}

int uninstall(const Places& p, bool purge, std::FILE* out, std::FILE* err) {
  int status = 0;
  auto remove = [&](const fs::path& path, std::string_view what) {
    std::error_code ec;
    if (fs::remove(path, ec)) {
      fmt::print(out, "removed {} {}\n", what, path.string());
    } else if (ec) {
      fmt::print(err, "cannot remove {}: {}\n", path.string(), ec.message());
      status = 1;
    }
  };
  remove(entry_path(p), "the menu entry");
  for (auto size : kIconSizes) remove(icon_path(p.data_home, size), "the icon");
  refresh_menus(p, out);
  if (purge) {
    std::error_code ec;
    if (fs::exists(p.data_dir, ec)) {
      // Never from under a running game: it holds the data directory's lock for its whole run.
      bool busy = false;
      auto lock = DataLock::acquire(p.data_dir, &busy);
      if (busy) {
        fmt::print(err, "The game is running on {}; close it, then run --uninstall --purge again\n",
                   p.data_dir.string());
        return 1;
      }
      fmt::print(out, "removing the player's data {} (saved games, the game's cache and log)\n",
                 p.data_dir.string());
      std::fflush(out);
      fs::remove_all(p.data_dir, ec);  // the lock file too; the lock is held until we return
      if (ec) {
        fmt::print(err, "cannot remove {}: {}\n", p.data_dir.string(), ec.message());
        status = 1;
      }
    } else {
      fmt::print(out, "no player data at {}\n", p.data_dir.string());
    }
  } else {
    fmt::print(out, "the player's data stays in {} (--uninstall --purge removes it)\n",
               p.data_dir.string());
  }
  fmt::print(out, "the program itself stays in {}; remove that folder to remove it\n",
             p.executable.parent_path().string());
  return status;
}

}  // namespace tess::desktop
