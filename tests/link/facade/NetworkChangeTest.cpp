// A real network change: in a private network namespace a tap device gains an address, and
// the endpoint's next network notice publishes it once.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "link/core/Child.h"
#include "link/facade/KeloLink.h"

namespace kk_link_ffi {
namespace {

constexpr const char* kInside = "KK_LINK_FFI_TEST_NETNS";

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

class Reports : public AddrObserver {
 public:
  void onAddr(AddrInfo info) override {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(info));
    cv_.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return seen_.size() >= n; });
  }
  std::vector<AddrInfo> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<AddrInfo> seen_;
};

// Runs only inside the namespace the outer test made for it.
TEST(FacadeNetworkChange, InsideItsNamespace) {
  if (!std::getenv(kInside)) GTEST_SKIP() << "runs inside the namespace FacadeNetworkChange.NewAddressIsPublishedOnce makes";
  ASSERT_EQ(sh("ip link set lo up"), 0);
  ASSERT_EQ(sh("ip tuntap add dev kkffi0 mode tap"), 0);
  EndpointConfig c;
  c.role = Role::server;
  c.secretKey = generateLinkKey();
  auto ep = bindEndpoint(c);  // on the unspecified addresses, so interfaces count
  auto reports = std::make_shared<Reports>();
  ep->watchAddr(reports);
  ASSERT_TRUE(reports->waitFor(1));
  std::string wanted = "10.9.8.7:" + std::to_string(ep->port());
  std::vector<std::string> before = reports->seen()[0].direct;
  EXPECT_EQ(std::find(before.begin(), before.end(), wanted), before.end());

  ASSERT_EQ(sh("ip addr add 10.9.8.7/24 dev kkffi0 && ip link set kkffi0 up"), 0);
  ep->networkChanged(Iface::wired);
  ASSERT_TRUE(reports->waitFor(2));
  auto direct = reports->seen()[1].direct;
  EXPECT_NE(std::find(direct.begin(), direct.end(), wanted), direct.end());
  ep->networkChanged(std::nullopt);  // nothing new: no report
  ep->close();
  EXPECT_EQ(reports->seen().size(), 2u);
}

TEST(FacadeNetworkChange, NewAddressIsPublishedOnce) {
  if (std::getenv(kInside)) GTEST_SKIP() << "the outer half";
  if (sh("unshare -n true") != 0) GTEST_SKIP() << "network namespaces are refused here";
  if (sh("unshare -n ip tuntap add dev kkffi0 mode tap") != 0) GTEST_SKIP() << "tap devices are refused here";
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  kk_link::test::Child inner({"/usr/bin/env", std::string(kInside) + "=1", "/usr/bin/unshare", "-n", self,
                              "--gtest_filter=FacadeNetworkChange.InsideItsNamespace"});
  std::string out = inner.rest();
  EXPECT_EQ(inner.wait(), 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace kk_link_ffi
