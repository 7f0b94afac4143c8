// The sweep of leftovers, driven in this process on a base of its own:
// which bases and directories it touches, and how much it does per run.
#include "sweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "heap.h"
#include "testkit.h"

using namespace testkit;

namespace {

void age(const std::string &path, time_t seconds = 3600) {
  timespec old[2] = {{time(nullptr) - seconds, 0}, {time(nullptr) - seconds, 0}};
  utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW);
}

// A directory of `files` files, made to look old.
void leftover(const std::string &dir, int files = 1) {
  mkdir(dir.c_str(), 0700);
  for (int i = 0; i < files; ++i) writeFile(dir + "/f" + std::to_string(i), "x");
  age(dir);
}

void sweep(const std::string &base, zot::SweepLimits limits = {}) {
  zot::Fd fd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  zot::sweepBase(fd.get(), base + "/", "_ZOTownrun", limits);
}

}  // namespace

TEST(Sweep, OnlyBasesNoOneElseCanRenameInAreSwept) {
  struct Case {
    mode_t mode;
    bool someoneElses;
    bool swept;
  } cases[] = {
      {0700, false, true},   // this user's alone
      {0755, false, true},   // readable by others, writable by no one else
      {0777, false, false},  // anyone may rename a directory into a leftover's name
      {0770, false, false},
      {01777, false, true},  // sticky: only an entry's owner (and the base's) renames it
      {0777, true, false},
      // sticky but someone else's: its owner may rename any entry in it
      {01777, true, false},
  };
  for (const Case &c : cases) {
    TempDir t;
    std::string base = t / "base";
    mkdir(base.c_str(), 0700);
    leftover(base + "/_ZOTdead01");
    chmod(base.c_str(), c.mode);
    if (c.someoneElses) chown(base.c_str(), 65534, 65534);
    sweep(base);
    EXPECT_EQ(!namesIn(base).count("_ZOTdead01"), c.swept)
        << std::oct << c.mode << (c.someoneElses ? " someone else's" : "");
  }
}

TEST(Sweep, AnotherUserCannotHaveADirectoryRemoved) {
  // In a base anyone may write to, another user renames one of this user's
  // directories to a leftover's name and points a link named like one at
  // this user's secret file. The sweep removes neither and changes no mode.
  OtherUser other;
  TempDir t;
  std::string base = t / "shared";
  mkdir(base.c_str(), 0777);
  chmod(base.c_str(), 0777);
  chmod(t.path().c_str(), 0755);
  std::string precious = base + "/precious";
  mkdir(precious.c_str(), 0500);
  writeFile(t / "secret", "s", 0600);
  age(precious);
  ASSERT_EQ(other.run([&] {
    return rename(precious.c_str(), (base + "/_ZOTvictim").c_str()) == 0 &&
                   symlink((t / "secret").c_str(), (base + "/_ZOTlinked").c_str()) == 0
               ? 0
               : 1;
  }),
            0);
  age(base + "/_ZOTvictim");
  sweep(base);
  EXPECT_TRUE(namesIn(base).count("_ZOTvictim"));
  struct stat st;
  ASSERT_EQ(stat((t / "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Sweep, OtherUsersEntriesAreNeverOpened) {
  TempDir t;
  std::string theirs = t / "_ZOTtheirs";
  leftover(theirs);
  chown(theirs.c_str(), 65534, 65534);
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, theirs.c_str(), IN_OPEN | IN_ATTRIB), 0);
  sweep(t.path());
  alignas(inotify_event) char buf[4096];
  EXPECT_LT(read(watch, buf, sizeof buf), 0) << "another user's directory was opened or changed";
  close(watch);
  EXPECT_TRUE(namesIn(t.path()).count("_ZOTtheirs"));
}

TEST(Sweep, DoesABoundedShareOfTheWorkPerRun) {
  TempDir t;
  for (int i = 0; i < 6; ++i) leftover(t / ("_ZOTdead0" + std::to_string(i)));
  // Three names looked at: three leftovers go, three wait for later runs.
  sweep(t.path(), {3, 1000});
  EXPECT_EQ(namesIn(t.path()).size(), 3u);
  // Fifty entries of a larger leftover removed, the rest left for later.
  TempDir u;
  leftover(u / "_ZOTlarge1", 80);
  sweep(u.path(), {16, 50});
  EXPECT_EQ(namesIn(u / "_ZOTlarge1").size(), 30u);
}

TEST(Sweep, AStoppedSweepLeavesTheRestToTheNextRun) {
  // The application ends while the sweep removes a leftover: the sweep
  // stops, and the leftover, though what was removed changed it, keeps its
  // age, so that the next run goes on with it at once.
  TempDir t;
  std::string big = t / "_ZOTbig001";
  leftover(big, 20000);
  struct stat before;
  ASSERT_EQ(stat(big.c_str(), &before), 0);
  zot::Fd watch(inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(inotify_add_watch(watch.get(), big.c_str(), IN_DELETE), 0);
  std::atomic<bool> stop{false}, over{false};
  // Stopped at the first entry removed, as the application's end stops it.
  std::thread stopper([&] {
    pollfd removed{watch.get(), POLLIN, 0};
    while (!over)
      if (poll(&removed, 1, 50) > 0) {
        stop = true;
        return;
      }
  });
  {
    // The base stays locked until its descriptor goes, as a run's does.
    zot::Fd base(open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    zot::sweepBase(base.get(), t.path() + "/", "_ZOTownrun", {}, &stop);
  }
  over = true;
  stopper.join();
  struct stat after;
  ASSERT_EQ(stat(big.c_str(), &after), 0) << "the stopped sweep removed all of it";
  EXPECT_LT(namesIn(big).size(), 20000u);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  sweep(t.path());
  EXPECT_FALSE(namesIn(t.path()).count("_ZOTbig001"));
}

TEST(Sweep, ALeftoverThatStaysIsPassedByForAMinute) {
  // A leftover some process still works in stays, and is marked so that
  // the sweeps of the next minute do not look at it again.
  TempDir t;
  std::string busy = t / "_ZOTbusy01";
  leftover(busy);
  testkit::Run r;
  r.file = "/bin/sh";
  r.argv = {"sh", "-c", "echo in; exec sleep 60"};
  r.cwd = busy;
  Child user = start(r);
  ASSERT_TRUE(readUntil(user, "in\n"));
  time_t before = time(nullptr);
  sweep(t.path());
  kill(user.pid, SIGKILL);
  finish(user);
  struct stat st;
  ASSERT_EQ(stat(busy.c_str(), &st), 0);
  EXPECT_GE(st.st_mtime, before);
  // No longer used, but passed by until its minute is over.
  sweep(t.path());
  EXPECT_TRUE(namesIn(t.path()).count("_ZOTbusy01"));
  age(busy, 120);
  sweep(t.path());
  EXPECT_FALSE(namesIn(t.path()).count("_ZOTbusy01"));
}

TEST(Sweep, ReadOnlyLeftoversAreRemovedWithoutChangingAnythingOutside) {
  // The application made its directories unreadable and unenterable, and
  // left a link to a file outside.
  TempDir t;
  writeFile(t / "outside", "o", 0600);
  std::string dir = t / "_ZOTdead01";
  leftover(dir);
  mkdir((dir + "/sub").c_str(), 0700);
  writeFile(dir + "/sub/f", "x");
  symlink((t / "outside").c_str(), (dir + "/sub/link").c_str());
  chmod((dir + "/sub").c_str(), 0);
  chmod(dir.c_str(), 0500);
  age(dir);
  sweep(t.path());
  EXPECT_EQ(namesIn(t.path()), std::set<std::string>{"outside"});
  struct stat st;
  ASSERT_EQ(stat((t / "outside").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Sweep, NeverCrossesIntoAnotherFileSystem) {
  // A file system mounted inside a leftover (in a mount namespace of the
  // test's own) keeps its files, and the directories above it stay; the
  // rest of the leftover goes.
  TempDir t;
  std::string dir = t / "_ZOTdead01";
  leftover(dir);
  mkdir((dir + "/mnt").c_str(), 0700);
  mkdir((dir + "/sub").c_str(), 0700);
  writeFile(dir + "/sub/f", "x");
  age(dir);
  Result r = inChild([&] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", (dir + "/mnt").c_str(), "tmpfs", 0, nullptr) != 0)
      return kNoMountNamespace;
    writeFile(dir + "/mnt/kept", "k");
    sweep(t.path());
    printf("%s", readFile(dir + "/mnt/kept").c_str());
    return 0;
  });
  ASSERT_NE(r.status, kNoMountNamespace) << "no mount namespace for the test";
  EXPECT_EQ(r.out, "k") << "the mounted file system's files went";
  EXPECT_EQ(namesIn(dir), std::set<std::string>{"mnt"});
}
