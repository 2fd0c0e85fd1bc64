#include "cache/verify.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "data_dir.h"
#include "test_support.h"
#include "write_protect.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using test::DataDir;

// --verify-cache's work: a blob whose bytes, all read, have another hash is removed; one that
// cannot be read is kept and reported. Linux: run as an unprivileged user, for whom a file
// without read permission cannot be opened; Windows: the blob is held open by this process
// without sharing, as a program that uses a file may hold it, so that nobody else can open it.
TEST(Verify, RemovesOnlyBlobsWhoseBytesWereAllReadAndMismatch) {
#ifndef _WIN32
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the check as another user";
#endif
  DataDir d;
  const auto& dirs = d.dirs();
  const auto path_of = [&](const std::string& hash) {
    return dirs.blobs / hash.substr(0, 2) / hash;
  };
  const fs::path sound = path_of(d.blob(test::random_bytes(700'000, 3)));
  const fs::path damaged = path_of(d.blob(test::random_bytes(600'000, 4)));
  d.write(damaged, test::random_bytes(600'000, 5));
  const fs::path unreadable = path_of(d.blob(test::random_bytes(500'000, 6)));
  const auto report_of = [](const VerifyReport& report) {
    return fmt::format("{} {} {}", report.blobs_checked.files, report.blobs_damaged,
                       report.blobs_unreadable);
  };
  std::string reported;
#ifdef _WIN32
  {
    test::FileInUse in_use(unreadable, test::FileInUse::Sharing::kNothing);
    ASSERT_TRUE(in_use.active());
    reported = report_of(verify_cache(dirs, 2, nullptr));
  }
#else
  fs::permissions(unreadable, fs::perms::none);
  for (fs::path p = dirs.blobs; p != dirs.data.parent_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::all);
  }
  for (const auto& folder : fs::directory_iterator(dirs.blobs)) {
    fs::permissions(folder.path(), fs::perms::all);
  }

  int report_pipe[2];
  ASSERT_EQ(::pipe(report_pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report_pipe[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const std::string text = report_of(verify_cache(dirs, 2, nullptr));
    (void)!::write(report_pipe[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report_pipe[1]);
  char buffer[64] = {};
  const auto n = ::read(report_pipe[0], buffer, sizeof buffer - 1);
  ::close(report_pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  reported = std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  fs::permissions(unreadable, fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_EQ(reported, "3 1 1");
  EXPECT_TRUE(fs::exists(sound));
  EXPECT_FALSE(fs::exists(damaged));
  EXPECT_TRUE(fs::exists(unreadable));
}

}  // namespace
}  // namespace tess
