#include "link/core/rtc/hub/HubAddresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "base/Random.h"
#include "link/core/Log.h"

namespace kk_link::rtc::hub {

namespace {

constexpr uint32_t kCookie = 0x2112A442;
// A request unanswered this long is forgotten; its answer then reaches the peers like any datagram.
constexpr double kPendingFor = 10.0;

bool inNet(uint32_t a, uint32_t base, int bits) { return (a >> (32 - bits)) == (base >> (32 - bits)); }

asio::ip::address unmapped(const asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

}  // namespace

std::vector<asio::ip::address> usable_interface_ips(std::vector<asio::ip::address> all) {
  std::erase_if(all, [](const asio::ip::address& ip) {
    if (ip.is_v4()) {
      uint32_t a = ip.to_v4().to_uint();
      return a == 0 || inNet(a, 0xA9FE0000, 16);
    }
    auto v6 = ip.to_v6();
    return v6.is_unspecified() || v6.is_link_local() || v6.is_multicast();
  });
  std::sort(all.begin(), all.end(), [](const asio::ip::address& a, const asio::ip::address& b) {
    if (a.is_v4() != b.is_v4()) return a.is_v4();
    return a < b;
  });
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

std::vector<asio::ip::address> interface_ips() {
  std::vector<asio::ip::address> all;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return all;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      all.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      all.push_back(asio::ip::address_v6(b));
    }
  }
  freeifaddrs(list);
  return usable_interface_ips(std::move(all));
}

bool stun_public(const asio::ip::address& raw) {
  auto ip = unmapped(raw);
  if (ip.is_v4()) {
    uint32_t a = ip.to_v4().to_uint();
    return !(inNet(a, 0x0A000000, 8) || inNet(a, 0x7F000000, 8) || inNet(a, 0xA9FE0000, 16) ||
             inNet(a, 0xAC100000, 12) || inNet(a, 0xC0A80000, 16));
  }
  auto v6 = ip.to_v6();
  auto b = v6.to_bytes();
  return !(v6.is_loopback() || (b[0] & 0xFE) == 0xFC || v6.is_link_local());
}

std::optional<SocketAddr> stun_address(ByteView value, const TransactionId* transaction) {
  if (value.size() < 8) return std::nullopt;
  return Stun::read_address(value, transaction);
}

std::vector<Candidate> HubAddresses::candidates(const std::vector<SocketAddr>& sockets,
                                                std::vector<asio::ip::address> fresh) {
  set_interfaces(std::move(fresh));
  std::vector<SocketAddr> hosts;
  {
    std::shared_lock read(interfacesLock_);
    for (const SocketAddr& s : sockets) {
      if (!s.address().is_unspecified()) {
        hosts.push_back(s);
        continue;
      }
      for (const auto& ip : interfaces_)
        if (ip.is_v4() == s.address().is_v4()) hosts.emplace_back(ip, s.port());
    }
  }
  std::vector<Candidate> out;
  auto addOnce = [&](CandidateType type, const SocketAddr& addr, std::optional<SocketAddr> base) {
    for (const Candidate& c : out)
      if (c.addr == addr) return;
    try {
      out.push_back(Candidate::local(type, addr, base));
    } catch (const RtcError&) {
      // An address no peer can reach is not offered.
    }
  };
  for (const SocketAddr& h : hosts) addOnce(CandidateType::host, h, std::nullopt);
  std::lock_guard hold(lock_);
  for (const SocketAddr& e : external_) addOnce(CandidateType::host, e, std::nullopt);
  for (const StunResult& r : results_)
    if (r.mapped.address().is_v4() == r.base.address().is_v4()) addOnce(CandidateType::srflx, r.mapped, r.base);
  return out;
}

bool HubAddresses::announces(const SocketAddr& addr) const {
  if (!externalOnly_) return true;
  std::lock_guard hold(lock_);
  if (std::find(external_.begin(), external_.end(), addr) != external_.end()) return true;
  return std::any_of(results_.begin(), results_.end(), [&](const StunResult& r) { return r.mapped == addr; });
}

void HubAddresses::set_interfaces(std::vector<asio::ip::address> ips) {
  std::unique_lock write(interfacesLock_);
  interfaces_ = std::move(ips);
}

std::vector<asio::ip::address> HubAddresses::interfaces() const {
  std::shared_lock read(interfacesLock_);
  return interfaces_;
}

bool HubAddresses::add_external(const SocketAddr& addr) {
  std::lock_guard hold(lock_);
  if (std::find(external_.begin(), external_.end(), addr) != external_.end()) return false;
  external_.push_back(addr);
  return true;
}

bool HubAddresses::remove_external(const SocketAddr& addr) {
  std::lock_guard hold(lock_);
  return std::erase(external_, addr) > 0;
}

std::vector<HubAddresses::StunResult> HubAddresses::stun_results() const {
  std::lock_guard hold(lock_);
  return results_;
}

Bytes HubAddresses::stun_request(double now) {
  TransactionId id;
  std::string random = kelo::randomBytes(id.size());
  std::memcpy(id.data(), random.data(), id.size());
  {
    std::lock_guard hold(lock_);
    std::erase_if(pending_, [&](const auto& p) { return now - p.second >= kPendingFor; });
    pending_[id] = now;
  }
  // Sized once: gcc 12 misreads a growing insert into an 8-byte vector as out of bounds.
  Bytes request(8 + id.size());
  const uint8_t head[8] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  std::memcpy(request.data(), head, sizeof head);
  std::memcpy(request.data() + sizeof head, id.data(), id.size());
  return request;
}

bool HubAddresses::stun_response(ByteView data, const SocketAddr& destination) {
  if (data.size() < 20 || data[0] != 0x01 || data[1] != 0x01) return false;
  uint32_t cookie = uint32_t(data[4]) << 24 | uint32_t(data[5]) << 16 | uint32_t(data[6]) << 8 | data[7];
  if (cookie != kCookie) return false;
  TransactionId id;
  std::copy(data.begin() + 8, data.begin() + 20, id.begin());
  {
    std::lock_guard hold(lock_);
    if (pending_.erase(id) == 0) return false;
  }
  size_t length = size_t(data[2]) << 8 | data[3];
  if (length < 4 || data.size() < 20 + length) return true;
  std::optional<SocketAddr> mapped;
  for (size_t at = 20; at + 4 <= 20 + length;) {
    uint16_t type = uint16_t(data[at] << 8 | data[at + 1]);
    size_t len = size_t(data[at + 2]) << 8 | data[at + 3];
    if (at + 4 + len > 20 + length) return true;
    ByteView value = data.subspan(at + 4, len);
    if (type == 0x0020) {
      mapped = stun_address(value, &id);
      break;
    }
    if (type == 0x0001) mapped = stun_address(value, nullptr);
    at += 4 + ((len + 3) & ~size_t(3));
  }
  if (!mapped || !stun_public(mapped->address())) return true;
  auto base = unmapped(destination.address());
  if (base.is_v4() != unmapped(mapped->address()).is_v4() || base.is_unspecified()) return true;
  StunResult r{*mapped, SocketAddr(base, port_)};
  {
    std::lock_guard hold(lock_);
    bool v4 = r.mapped.address().is_v4();
    std::erase_if(results_, [&](const StunResult& old) { return old.mapped.address().is_v4() == v4; });
    results_.push_back(r);
  }
  log::log(log::LogLevel::debug, "link: rtc public address " + addr_text(r.mapped) + " (STUN)");
  return true;
}

bool HubAddresses::has_external() const {
  std::lock_guard hold(lock_);
  return !external_.empty();
}

}  // namespace kk_link::rtc::hub
