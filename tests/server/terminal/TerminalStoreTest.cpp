#include "server/terminal/TerminalStore.h"

#include "base/Log.h"
#include "server/terminal/RecordingSink.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

extern char** environ;

namespace kelo {
namespace {

using test::RecordingSink;
using test::waitFor;

const std::vector<std::string> kWaiting{"/bin/sh", "-c", "exec cat"};

class TerminalStoreTest : public ::testing::Test {
 protected:
  // What the callbacks record; shared with them, since a session's last log line may come
  // after the test let go of everything else.
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    int changes = 0;
  };

  void SetUp() override {
    Log::setSink([seen = seen](std::string_view line) {
      std::lock_guard lock(seen->mutex);
      seen->lines.emplace_back(line);
      seen->changed.notify_all();
    });
    store->setOnChange([seen = seen] {
      std::lock_guard lock(seen->mutex);
      ++seen->changes;
      seen->changed.notify_all();
    });
  }
  void TearDown() override {
    store->endAll(TerminalEnd::killed());
    EXPECT_TRUE(waitForCount(0));
    Log::setSink({});
  }
  std::shared_ptr<TerminalSession> open() {
    return store->open(80, 24, std::nullopt, TerminalSession::Device{"dev-1", "Pixel\n7"}, kWaiting);
  }
  bool waitForCount(size_t count) {
    return waitFor(seen->mutex, seen->changed, [&] { return store->all().size() == count; });
  }
  bool waitForLine(const std::string& line) {
    auto& lines = seen->lines;
    return waitFor(seen->mutex, seen->changed, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }
  std::string lastLine() {
    std::lock_guard lock(seen->mutex);
    return seen->lines.back();
  }

  // One clock for every test, never destroyed: a store's last callback may end after its
  // test did (or as the program exits), and the store still reaches its clock then.
  static ManualClock& sharedClock() {
    static ManualClock* clock = new ManualClock();
    return *clock;
  }
  ManualClock& clock = sharedClock();
  std::shared_ptr<TerminalStore> store = TerminalStore::make(clock);
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

TEST_F(TerminalStoreTest, SixteenAtATime) {
  for (int i = 0; i < 15; ++i) open();
  auto sixteenth = open();
  EXPECT_EQ(lastLine(), "terminal: " + sixteenth->id() + " started for Pixel\\n7 (pid " +
                              std::to_string(sixteenth->pid()) + ", 16 open)");
  EXPECT_THROW(open(), TerminalStore::Full);
  try {
    open();
  } catch (const TerminalStore::Full& full) {
    EXPECT_STREQ(full.what(), "16 terminals are open on this computer");
  }
  EXPECT_EQ(store->all().size(), 16u);
  EXPECT_EQ(seen->changes, 16);
}

TEST_F(TerminalStoreTest, TheLimitHoldsForOpensAtOnce) {
  std::atomic<int> opened{0}, full{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&] {
      try {
        open();
        ++opened;
      } catch (const TerminalStore::Full&) {
        ++full;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(opened, 16);
  EXPECT_EQ(full, 16);
}

TEST_F(TerminalStoreTest, IdsAreSixteenCharactersOfBase64url) {
  auto session = open();
  EXPECT_EQ(session->id().size(), 16u);
  EXPECT_EQ(session->id().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(store->session(session->id()), session);
  EXPECT_EQ(store->session("nope"), nullptr);
}

TEST_F(TerminalStoreTest, EndedSessionsLeaveAndTheLogCountsWhatIsLeft) {
  auto first = open();
  auto second = store->open(80, 24, std::nullopt, std::nullopt, std::vector<std::string>{"/bin/sh", "-c", "exit 0"});
  EXPECT_TRUE(waitForLine("terminal: " + second->id() + " ended (1 open)"));
  first->end(TerminalEnd::killed());
  EXPECT_TRUE(waitForLine("terminal: " + first->id() + " ended (0 open)"));
  EXPECT_TRUE(waitForCount(0));
}

TEST_F(TerminalStoreTest, ListsOldestFirst) {
  std::vector<std::shared_ptr<TerminalSession>> opened;
  for (int i = 0; i < 5; ++i) {
    opened.push_back(open());
    clock.advance(1);
  }
  EXPECT_EQ(store->all(), opened);
}

TEST_F(TerminalStoreTest, EndAllTellsEveryAttachedSinkTheReason) {
  store->endAll(TerminalEnd::off());
  auto first = open();
  auto second = open();
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(first->attach(sink, 0));
  store->endAll(TerminalEnd::off());
  ASSERT_TRUE(sink->waitForEnd());
  EXPECT_EQ(sink->endings, std::vector<TerminalEnd>{TerminalEnd::off()});
  EXPECT_TRUE(waitForCount(0));
  EXPECT_EQ(second->ended(), TerminalEnd::off());
}

TEST_F(TerminalStoreTest, ReaperEndsSessionsNobodyAttachedToForADay) {
  auto neverAttached = open();
  auto attached = open();
  auto left = open();
  auto sink = std::make_shared<RecordingSink>();
  auto other = std::make_shared<RecordingSink>();
  ASSERT_TRUE(attached->attach(sink, 0));
  ASSERT_TRUE(left->attach(other, 0));
  clock.advance(3600);  // the reaper ticks every 600 s from the first open
  left->detach(other);

  // One day after the first open is exactly a tick: not more than a day yet.
  clock.advance(86'400 - 3600);
  EXPECT_FALSE(neverAttached->ended());
  clock.advance(600);
  EXPECT_TRUE(waitForLine("terminal: " + neverAttached->id() + " ends: nobody attached for a day"));
  EXPECT_TRUE(waitForCount(2));

  // Detached an hour in: ended by the first tick past a day after that.
  clock.advance(3000);
  EXPECT_FALSE(left->ended());
  clock.advance(600);
  EXPECT_TRUE(waitForCount(1));
  EXPECT_EQ(store->all(), std::vector{attached});
  clock.advance(10 * 86'400);
  EXPECT_FALSE(attached->ended());
}

// The shell's descriptors are only its terminal; no other child of the service (spawned while
// sessions open) holds a terminal master.
TEST_F(TerminalStoreTest, NoChildInheritsATerminalMaster) {
  std::atomic<bool> stop{false};
  std::atomic<int> leaks{0}, spawned{0};
  std::thread spawner([&] {
    while (!stop) {
      int pipeFds[2];
      ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
      char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                      const_cast<char*>("ls -l /proc/$$/fd"), nullptr};
      pid_t pid;
      ASSERT_EQ(posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ), 0);
      posix_spawn_file_actions_destroy(&actions);
      close(pipeFds[1]);
      std::string listing;
      char buffer[4096];
      for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) listing.append(buffer, n);
      close(pipeFds[0]);
      waitpid(pid, nullptr, 0);
      if (listing.find("ptmx") != std::string::npos) ++leaks;
      ++spawned;
    }
  });
  // Descriptors without close-on-exec, one of them past 4096, stay in the service too.
  int low = ::open("/dev/null", O_RDONLY);
  ASSERT_EQ(dup2(low, 4100), 4100);
  std::vector<std::shared_ptr<TerminalSession>> sessions;
  for (int i = 0; i < 16; ++i) {
    sessions.push_back(store->open(80, 24, std::nullopt, std::nullopt,
                                   std::vector<std::string>{"/bin/sh", "-c", "ls /proc/$$/fd; exec cat"}));
  }
  int first = spawned;
  while (spawned < first + 3) std::this_thread::yield();
  stop = true;
  spawner.join();
  close(low);
  close(4100);
  EXPECT_EQ(leaks, 0);
  for (auto& session : sessions) {
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(session->attach(sink, 0));
    auto listing = [&] { return sink->attachedRecords[0].replay + sink->output; };
    EXPECT_TRUE(waitFor(sink->mutex, sink->changed, [&] { return listing().find("2\r\n") != std::string::npos; }));
    std::lock_guard lock(sink->mutex);
    EXPECT_EQ(listing(), "0  1  2\r\n");
  }
}

}  // namespace
}  // namespace kelo
