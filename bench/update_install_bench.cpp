// Installing an update of a 50 MB package against the same steps done by the standard tools.
//
// Ours, per round: the real Updater against a real HTTP server on 127.0.0.1 — check(), download()
// (which verifies the signature) and install() (verify, unpack into a staging folder, fsync, swap
// by renames), replacing the previous round's installation. The replaced copy is deleted between
// rounds, outside the timing, as the program deletes it after the update (at the end of the run
// that installed it, or in the background at the next start).
// Reference, per round, same package and server: `curl -s -o` of the package, `minisign -Vm` of
// it with the public key, `tar -xzf` into a fresh folder and one rename(2), as one sum.
// The two kinds alternate, over 5 rounds or the number given as the first argument; the medians
// and their ratio are printed (goal: ratio <= 1.3). With "player-file" as the second argument a
// file of the player's lies in the installation folder, so that every install replaces the
// installation's files one by one under its journal instead of swapping the whole folder.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "game_server.h"
#include "test_support.h"
#include "update/leftovers.h"
#include "update/updater.h"

namespace {

namespace fs = std::filesystem;
using tess::bench::median;
using tess::bench::seconds;

const fs::path kKeyDir = TESS_UPDATE_KEY_DIR;
constexpr double kGoal = 1.3;

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// Runs a shell command with no terminal input or output; stops the benchmark when it fails.
void run(const std::string& command) {
  int rc = std::system((command + " </dev/null >/dev/null 2>&1").c_str());
  if (rc != 0) {
    fmt::print(stderr, "failed ({}): {}\n", rc, command);
    std::exit(1);
  }
}

template <class T>
T must(T result, const char* what) {
  if (!result) {
    fmt::print(stderr, "{}: {}\n", what, result.error());
    std::exit(1);
  }
  return result;
}

// An installation directory of about 50 MB that does not compress away: a few large files of
// random bytes, and 2,000 small random files in 20 folders.
std::uint64_t make_installation(const fs::path& dir) {
  std::uint64_t total = 0;
  auto put = [&](const fs::path& p, std::string bytes) {
    fs::create_directories(p.parent_path());
    total += bytes.size();
    tess::test::write_file(p, bytes);
  };
  put(dir / "tess-desktop", tess::test::random_bytes(18 << 20, 1));
  put(dir / "lib" / "libgame.so", tess::test::random_bytes(12 << 20, 2));
  put(dir / "seed" / "pack.bin", tess::test::random_bytes(8 << 20, 3));
  for (unsigned i = 0; i < 2000; ++i) {
    put(dir / "seed" / fmt::format("{:02}", i % 20) / fmt::format("{:04}.webp", i),
        tess::test::random_bytes(2048 + (i * 2654435761u) % 8192, 100 + i));
  }
  put(dir / "share" / "applications" / "game.tessary.desktop.desktop",
      "[Desktop Entry]\nType=Application\nName=Tessary\nExec=tess-desktop\n");
  // The list of the installation's files, as the release tool writes it.
  std::vector<std::string> lines;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    lines.push_back(e.path().lexically_relative(dir).string() + (e.is_directory() ? "/" : ""));
  }
  lines.emplace_back(tess::kInstalledFilesName);
  std::sort(lines.begin(), lines.end());
  std::string list = std::string(tess::kInstalledFilesHeader) + "\n";
  for (const auto& l : lines) list += l + "\n";
  tess::test::write_file(dir / std::string(tess::kInstalledFilesName), list);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  // Fewer rounds (the argument) when the disk is slow.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const bool player_file = argc > 2 && std::string(argv[2]) == "player-file";
  tess::test::TempDir dir;
  const std::string key_line = [] {
    auto text = tess::test::read_file(kKeyDir / "e2e.pub");
    auto nl = text.find('\n');
    return text.substr(nl + 1, text.find('\n', nl + 1) - nl - 1);
  }();

  // The package, signed as the release tool signs it, and its endpoint document.
  // Laid out as the release tool does: one folder of its own, listing its files.
  const auto source = dir / "source";
  const auto unpacked_bytes = make_installation(source / "tess-desktop-0.2.0");
  const auto package_file = dir / "package.tar.gz";
  run(fmt::format("tar -czf {} -C {} tess-desktop-0.2.0", quoted(package_file), quoted(source)));
  run(
      fmt::format("minisign -S -s {} -m {} -x {} -t 'timestamp:1 file:package.tar.gz "
                  "version:0.2.0 platform:{}'",
                  quoted(kKeyDir / "e2e.key"), quoted(package_file),
                  quoted(dir / "package.minisig"), tess::kUpdatePlatform));
  const auto package = tess::test::read_file(package_file);
  const auto signature = tess::test::read_file(dir / "package.minisig");

  tess::test::GameServer server;
  const std::string package_path = "/desktop/tessary-0.2.0-linux-x86_64.tar.gz";
  nlohmann::json doc = {{"version", "0.2.0"},
                        {"platforms",
                         {{tess::kUpdatePlatform,
                           {{"url", server.origin() + package_path}, {"signature", signature}}}}}};
  server.serve_files({{package_path, package}, {"/desktop/latest.json", doc.dump()}});

  // The installation the updater replaces: the previous round's, first a copy of the package's.
  const auto install_dir = dir / "installation";
  fs::create_directory(install_dir);
  run(fmt::format("tar -xzf {} -C {} --strip-components=1", quoted(package_file),
                  quoted(install_dir)));
  if (player_file) tess::test::write_file(install_dir / "notes.txt", "the player's notes");
  auto updater = *must(tess::Updater::create(server.origin() + "/desktop/latest.json", key_line,
                                             "0.1.0", install_dir),
                       "updater");

  // Where our time goes: check+download, install.
  std::vector<double> fetch_s, install_s;
  auto ours = [&] {
    auto t0 = tess::Clock::now();
    auto update = must(updater->check(), "check");
    if (!*update) {
      fmt::print(stderr, "check: no update found\n");
      std::exit(1);
    }
    auto bytes = must(updater->download(**update), "download");
    auto t1 = tess::Clock::now();
    must(updater->install(**update, *bytes), "install");
    fetch_s.push_back(tess::bench::Seconds(t1 - t0).count());
    install_s.push_back(tess::bench::Seconds(tess::Clock::now() - t1).count());
  };

  const auto fetched = dir / "fetched.tar.gz";
  const auto fresh = dir / "fresh";
  const auto placed = dir / "placed";
  std::vector<double> curl_s;
  auto reference = [&] {
    curl_s.push_back(seconds([&] {
      run(fmt::format("curl -s -o {} {}", quoted(fetched), server.origin() + package_path));
    }));
    run(fmt::format("minisign -Vm {} -x {} -p {}", quoted(fetched), quoted(dir / "package.minisig"),
                    quoted(kKeyDir / "e2e.pub")));
    fs::create_directory(fresh);
    run(fmt::format("tar -xzf {} -C {}", quoted(fetched), quoted(fresh)));
    if (std::rename(fresh.c_str(), placed.c_str()) != 0) {
      fmt::print(stderr, "rename failed\n");
      std::exit(1);
    }
  };

  // Not part of either sum: deleting an installation once its files are on the disk, as the
  // program does with the copy an update replaced.
  std::vector<double> ours_s, reference_s;
  double removal = 0;
  for (int round = 0; round < rounds; ++round) {
    ours_s.push_back(seconds(ours));
    reference_s.push_back(seconds(reference));
    tess::remove_update_leftovers(install_dir);
    if (round + 1 == rounds) {  // once: it is slow
      run(fmt::format("sync -f {}", quoted(placed)));
      removal = seconds([&] { fs::remove_all(placed); });
    } else {
      fs::remove_all(placed);
    }
    fs::remove(fetched);
  }
  if (!fs::exists(install_dir / "seed" / "pack.bin") ||
      tess::test::read_file(install_dir / "seed" / "pack.bin") !=
          tess::test::read_file(source / "tess-desktop-0.2.0" / "seed" / "pack.bin")) {
    fmt::print(stderr, "the installation does not hold the package's files\n");
    return 1;
  }

  const double a = median(ours_s);
  const double b = median(reference_s);
  const bool pass = a <= kGoal * b;
  fmt::print(
      "update of a {:.1f} MB package ({:.1f} MB unpacked, 2,005 files){}; {} rounds, medians\n",
      static_cast<double>(package.size()) / 1e6, static_cast<double>(unpacked_bytes) / 1e6,
      player_file ? ", a player's file in the folder (file by file)" : "", rounds);
  fmt::print(
      "  check+download+install  {:.3f} s  curl+minisign+tar+rename {:.3f} s  ratio {:.2f} "
      "(goal <= {:.1f})  {}\n",
      a, b, a / b, kGoal, pass ? "PASS" : "FAIL");
  fmt::print(
      "    of which check+download {:.3f} s (curl alone {:.3f} s), install (verify, unpack, sync, "
      "swap; the old copy is deleted later) {:.3f} s\n",
      median(fetch_s), median(curl_s), median(install_s));
  fmt::print(
      "    deleting a replaced installation alone, once its files are on the disk: {:.3f} s\n",
      removal);
  return pass ? 0 : 1;
}
