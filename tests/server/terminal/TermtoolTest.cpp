// kelo-termtool's device side run from outside: against its own serve, and against sockets that
// are someone else's.
#include "support/ServiceProcess.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

namespace kelo {
namespace {

const std::string termtool = KELO_BINARY_DIR "/tools/kelo-termtool/kelo-termtool";

// A listening Unix socket of the test's; `answer` (when not empty) is what each caller is told
// once its first line came, before it is hung up on. Without it nobody accepts: callers are
// left waiting.
class ForeignSocket {
 public:
  ForeignSocket(const std::string& path, std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    if (answer_.empty()) return;
    answering_ = std::thread([this] {
      for (int caller; (caller = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        for (char c = 0; c != '\n' && ::read(caller, &c, 1) == 1;) {
        }
        (void)!::write(caller, answer_.data(), answer_.size());
        ::close(caller);
      }
    });
  }
  ~ForeignSocket() {
    ::shutdown(fd_, SHUT_RDWR);
    if (answering_.joinable()) answering_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::string answer_;
  std::thread answering_;
};

struct Termtool : ::testing::Test {
  void SetUp() override {
    if (!std::filesystem::exists(termtool)) GTEST_SKIP() << "kelo-termtool is not built";
  }
  // Status and everything printed, standard error included; bounded by timeout(1).
  static testing::ShellResult run(const std::string& arguments) {
    return testing::runShell("timeout 60 '" + termtool + "' " + arguments + " 2>&1 </dev/null");
  }
  TempFolder folder{"kelo-termtool"};
};

// A socket that never answers, or answers in another protocol, ends the device side with an
// error that says so, not a wait for ever.
TEST_F(Termtool, ASocketThatIsNotItsOwnIsAnErrorWithinTheWait) {
  struct Case {
    std::string answer;
    std::string why;
  };
  const Case cases[] = {
      {"", "no answer within 0.5 s"},
      {"HTTP/1.1 400 Bad Request\r\n\r\n", "malformed answer head"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path = (folder.path / ("other" + std::to_string(n++) + ".sock")).string();
    ForeignSocket other(path, c.answer);
    for (const std::string command : {"sessions", "open", "attach --session s1"}) {
      auto result = run(command + " --socket " + path + " --wait 0.5");
      EXPECT_EQ(result.status, 1) << command << ": " << result.output;
      EXPECT_NE(result.output.find("kelo-termtool: " + path + " is not a kelo-termtool socket (" + c.why + ")"),
                std::string::npos)
          << command << ": " << result.output;
    }
  }
}

// "since" is any unsigned 64-bit offset: the largest reaches the routes, one more is bad usage.
TEST_F(Termtool, AttachTakesEveryUnsigned64BitOffset) {
  std::string path = (folder.path / "t.sock").string();
  ServiceProcess serve(termtool, {"serve", "--socket", path});
  ASSERT_TRUE(serve.waitForLine("termtool: serving terminals on " + path));
  auto largest = run("attach --socket " + path + " --session nope --since 18446744073709551615");
  EXPECT_EQ(largest.status, 1) << largest.output;
  EXPECT_NE(largest.output.find("no such terminal"), std::string::npos) << largest.output;
  auto over = run("attach --socket " + path + " --session nope --since 18446744073709551616");
  EXPECT_EQ(over.status, 2) << over.output;
  EXPECT_NE(over.output.find("usage: kelo-termtool"), std::string::npos) << over.output;
  auto sessions = run("sessions --socket " + path);
  EXPECT_EQ(sessions.status, 0) << sessions.output;
  EXPECT_NE(sessions.output.find("\"sessions\":[]"), std::string::npos) << sessions.output;
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(), 0);
}

}  // namespace
}  // namespace kelo
