#include "server/remote/access/PairingLink.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

PairingLink sample() {
  PairingLink link;
  link.serverId = "4ailNKJ9Vdr9x7TD-Olfzw";
  link.name = "Ada's Mac+1 ü";
  link.fingerprint = "sha256:" + std::string(64, 'a');
  link.linkId = std::string(64, 'b');
  link.linkKey = PairingLink::toBase64Url("BK9c+/Rw==");
  link.linkSig = "c2ln";
  link.port = 47820;
  link.addresses = {"192.168.1.20", "10.0.0.7"};
  link.code = "SGBL_YoMLULedjf_63CIEA";
  return link;
}

TEST(PairingLink, ItemsComeInTheirOrderAndReadBack) {
  PairingLink link = sample();
  EXPECT_EQ(link.linkKey, "BK9c-_Rw");
  std::string text = link.text();
  EXPECT_EQ(text,
            "kelodesk://pair?v=2&id=4ailNKJ9Vdr9x7TD-Olfzw&n=Ada%27s%20Mac%2B1%20%C3%BC&fp=sha256%3A" +
                std::string(64, 'a') + "&l=" + std::string(64, 'b') +
                "&lk=BK9c-_Rw&ls=c2ln&lp=47820&a=192.168.1.20%2C10.0.0.7&c=SGBL_YoMLULedjf_63CIEA");
  EXPECT_EQ(PairingLink::parse(text), link);
  EXPECT_EQ(PairingLink::fromBase64Url(link.linkKey), "BK9c+/Rw");

  link.port.reset();
  link.addresses.clear();
  text = link.text();
  EXPECT_EQ(text.find("&lp="), std::string::npos);
  EXPECT_EQ(text.find("&a="), std::string::npos);
  EXPECT_EQ(PairingLink::parse(text), link);
}

TEST(PairingLink, RefusesWhatIsNotAPairingLink) {
  std::string good = sample().text();
  auto without = [&](const std::string& item) {
    std::string text = good;
    size_t at = text.find("&" + item + "=");
    size_t end = text.find('&', at + 1);
    return text.erase(at, end - at);
  };
  const std::string cases[] = {
      "",
      "https://pair?v=2",
      "kelodesk://pair?v=1&id=a&n=b&fp=c&l=d&lk=e&ls=f&c=g",
      without("id"),
      without("ls"),
      "kelodesk://pair?v=2&id=a&n=b&fp=c&l=d&lk=e&ls=f&lp=65536&c=g",
      "kelodesk://pair?v=2&id=a&n=b&fp=c&l=d&lk=e&ls=f&lp=12x&c=g",
      "kelodesk://pair?v=2&id=a&n=b&fp=c&l=d&lk=e&ls=f&a=1.2.3.4,,5.6.7.8&c=g",
      "kelodesk://pair?v=2&id=a&n=b&fp=c&l=d&lk=e&ls=f",
  };
  for (auto& text : cases) EXPECT_EQ(PairingLink::parse(text), std::nullopt) << text;
  EXPECT_NE(PairingLink::parse("kelodesk://pair?v=2&id=a&n=b&fp=&l=d&lk=e&ls=f&c=g"), std::nullopt);
}

}  // namespace
}  // namespace kelo
