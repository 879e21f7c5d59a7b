#include "server/portmap/UPnPMessages.h"

#include <gtest/gtest.h>

namespace kelo::PortMap {
namespace {

TEST(PortMapSSDP, SearchDatagram) {
  EXPECT_EQ(ssdpSearch("239.255.255.250:1900", searchTargets[3]),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
            "ST: urn:schemas-upnp-org:service:WANIPConnection:1\r\n\r\n");
}

TEST(PortMapSSDP, LocationOfAnAnswer) {
  struct Case {
    const char* answer;
    std::optional<std::string> location;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nLocation : http://10.9.0.1:5000/rootDesc.xml\r\n\r\n",
       "http://10.9.0.1:5000/rootDesc.xml"},
      {"http/1.1 200 OK\nlocation:\thttp://10.9.0.1/d.xml \n", "http://10.9.0.1/d.xml"},
      {"HTTP/1.1 404 Not Found\r\nLOCATION: http://10.9.0.1/d.xml\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nLOCATION: https://10.9.0.1/d.xml\r\nLOCATION: http://10.9.0.1/d.xml\r\n\r\n",
       std::nullopt},
      {"HTTP/1.1 200 OK\r\nLOCATION: HTTP://10.9.0.1/d.xml\r\n\r\n", "HTTP://10.9.0.1/d.xml"},
      {"HTTP/1.1 200 OK\r\nSERVER: x\r\n\r\n", std::nullopt},
      {"NOTIFY * HTTP/1.1\r\nLOCATION: http://10.9.0.1/d.xml\r\n\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ssdpLocation(c.answer), c.location) << c.answer;

  // Only the first 8192 characters are read.
  std::string padded = "HTTP/1.1 200 OK\r\nX: " + std::string(8200, 'a') + "\r\nLOCATION: http://10.9.0.1/\r\n";
  EXPECT_EQ(ssdpLocation(padded), std::nullopt);
}

std::string repeat(const std::string& piece, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(PortMapXML, TextOfTheFirstElement) {
  struct Case {
    std::string text;
    const char* tag;
    std::optional<std::string> expected;
  } cases[] = {
      {"<s:serviceType>  urn:x  </s:serviceType>", "serviceType", "urn:x"},
      {"<serviceType/>", "serviceType", ""},
      {"<serviceType a=\"1\"/>", "serviceType", ""},
      {"<other>x</other>", "serviceType", std::nullopt},
      {"<ServiceType>x</ServiceType>", "serviceType", std::nullopt},
      {"<serviceTypeX>x</serviceTypeX>", "serviceType", std::nullopt},
      {"<a>&amp;lt;</a>", "a", "&lt;"},
      {"<a>&lt;b&gt; &quot;&apos;</a>", "a", "<b> \"'"},
      {"<a:b:c>x</a:b:c>", "c", std::nullopt},
      {"<a>one</a><a>two</a>", "a", "one"},
      {"<x:a attr='1'>v</y:a  >", "a", "v"},
      {"<a>v</a         >", "a", std::nullopt},  // nine blanks before ">"
      {"<a>\r\n v\n</a>", "a", "v"},
      // The longest attribute run comes first: "x/" is an attribute, so the content form wins.
      {"<a x/>in</a>", "a", "in"},
      {"<a x/>", "a", ""},
      {"<" + std::string(42, 'p') + ":a>v</a>", "a", std::nullopt},
      {"<" + std::string(40, 'p') + "q:a>v</a>", "a", "v"},
      {"<a " + std::string(400, 'z') + ">v</a>", "a", "v"},
      {"<a " + std::string(401, 'z') + ">v</a>", "a", std::nullopt},
      {"<a>" + std::string(8192, 'v') + "</a>", "a", std::string(8192, 'v')},
      {"<a>" + std::string(8193, 'v') + "</a>", "a", std::nullopt},
      {"<a>" + std::string(8193, 'v') + "</a><a>w</a>", "a", "w"},
      {"<a>v</a>", "", std::nullopt},
      // Bounds count characters, not bytes.
      {"<a>" + repeat("\u00e9", 8192) + "</a>", "a", repeat("\u00e9", 8192)},
      {"<a>" + repeat("\u00e9", 8193) + "</a>", "a", std::nullopt},
      {"<\u00e9:a>\u00e9</a>", "a", std::nullopt},
      {"<p:a \u00e9>\u00e9\u00a0</a>", "a", "\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(xmlText(c.text, c.tag), c.expected) << c.text.substr(0, 80);
}

TEST(PortMapXML, BlocksOfEveryElement) {
  EXPECT_EQ(xmlBlocks("<service> a </service><x/><service/><u:service>&amp;</u:service>", "service"),
            (std::vector<std::string>{" a ", "&amp;"}));
  EXPECT_TRUE(xmlBlocks("<serviceList></serviceList>", "service").empty());
  std::string big(65536, 'b');
  EXPECT_EQ(xmlBlocks("<s>" + big + "</s>", "s"), std::vector<std::string>{big});
  EXPECT_TRUE(xmlBlocks("<s>" + big + "b</s>", "s").empty());
}

TEST(PortMapXML, EscapesAndUnescapes) {
  EXPECT_EQ(escapeXML("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;");
  EXPECT_EQ(unescapeXML("&#60; &amp;amp;"), "&#60; &amp;");
  EXPECT_EQ(unescapeXML("plain"), "plain");
}

std::string service(const char* type, const char* control) {
  return std::string("<service><serviceType>") + type + "</serviceType><controlURL>" + control +
         "</controlURL></service>";
}

TEST(PortMapDescription, WanServicesByRank) {
  auto location = *URL::parse("http://10.9.0.1:5000/rootDesc.xml");
  std::string description = "<root><device><serviceList>" +
                            service("urn:schemas-upnp-org:service:WANPPPConnection:1", "/ppp") +
                            service("urn:schemas-upnp-org:service:WANIPConnection:1", "/ip1") +
                            service("urn:schemas-upnp-org:service:WANIPConnection:1", "/ip1b") +
                            service("urn:schemas-upnp-org:service:WANIPConnection:1", "/ip1") +
                            service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3f") +
                            service("urn:schemas-upnp-org:service:WANIPConnection:2", "https://10.9.0.1/s") +
                            service("urn:schemas-upnp-org:service:WANIPConnection:2", "HTTP://10.9.0.1:5000/up") +
                            "</serviceList></device></root>";
  auto services = wanServices(description, location);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : services) got.emplace_back(s.serviceType, s.controlURL.text);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"urn:schemas-upnp-org:service:WANIPConnection:2", "http://10.9.0.1:5000/up"},
                     {"urn:schemas-upnp-org:service:WANIPConnection:1", "http://10.9.0.1:5000/ip1"},
                     {"urn:schemas-upnp-org:service:WANIPConnection:1", "http://10.9.0.1:5000/ip1b"},
                     {"urn:schemas-upnp-org:service:WANPPPConnection:1", "http://10.9.0.1:5000/ppp"},
                 }));
}

TEST(PortMapDescription, ControlURLsStayOnTheLocationsHost) {
  auto location = *URL::parse("http://10.9.0.3/desc.xml");
  const char* ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
  struct Case {
    std::string description;
    std::vector<std::string> controls;
  } cases[] = {
      {"<URLBase>http://10.9.0.3:80/base/</URLBase>" + service(ip1, "ctl"), {"http://10.9.0.3:80/base/ctl"}},
      {"<URLBase>http://127.0.0.1/</URLBase>" + service(ip1, "/ctl"), {}},
      {service(ip1, "http://127.0.0.1:5000/ctl"), {}},
      {service(ip1, "http://10.9.0.2:5000/ctl"), {}},
      {"<URLBase>not a url</URLBase>" + service(ip1, "/ctl"), {"http://10.9.0.3/ctl"}},
      {service(ip1, "http://10.9.0.3:65536/ctl"), {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& s : wanServices(c.description, location)) got.push_back(s.controlURL.text);
    EXPECT_EQ(got, c.controls) << c.description;
  }
}

TEST(PortMapSOAP, EnvelopeAndHeaders) {
  const char* ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
  EXPECT_EQ(soapEnvelope(ip1, "GetExternalIPAddress", {}),
            "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "</u:GetExternalIPAddress></s:Body></s:Envelope>\r\n");
  std::string add = soapEnvelope(ip1, "AddPortMapping", {{"NewRemoteHost", ""}, {"NewPortMappingDescription", "A&B"}});
  EXPECT_NE(add.find("<NewRemoteHost></NewRemoteHost><NewPortMappingDescription>A&amp;B</NewPortMappingDescription>"),
            std::string::npos);
  auto headers = soapHeaders(ip1, "AddPortMapping");
  EXPECT_EQ(headers.at("Content-Type"), "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(headers.at("SOAPAction"), "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
}

std::string fault(const std::string& inner) {
  return "<s:Envelope><s:Body><s:Fault><detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">" + inner +
         "</UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

TEST(PortMapSOAP, ReadsValuesOrFaults) {
  auto values = parseSOAP(200,
                          "<u:GetExternalIPAddressResponse><NewExternalIPAddress>1.2.3.4</NewExternalIPAddress>"
                          "</u:GetExternalIPAddressResponse>",
                          "GetExternalIPAddress", {"NewExternalIPAddress", "Missing"});
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"NewExternalIPAddress", "1.2.3.4"}}));

  struct Case {
    int status;
    std::string body;
    UPnPError expected;
    const char* description;
  } cases[] = {
      {500, fault("<errorCode>718</errorCode>"), {"AddPortMapping", 718, "conflict in mapping entry"},
       "UPnP AddPortMapping: 718 conflict in mapping entry"},
      {500, fault("<errorCode>999</errorCode>"), {"AddPortMapping", 999, "HTTP 500"}, "UPnP AddPortMapping: 999 HTTP 500"},
      {200, "<nothing/>", {"AddPortMapping", std::nullopt, "HTTP 200"}, "UPnP AddPortMapping: HTTP 200"},
      {500, fault("<errorCode>725</errorCode><errorDescription>OnlyPermanentLeasesSupported</errorDescription>"),
       {"AddPortMapping", 725, "OnlyPermanentLeasesSupported"}, "UPnP AddPortMapping: 725 OnlyPermanentLeasesSupported"},
      {500, fault("<errorCode>-12</errorCode><errorDescription></errorDescription>"),
       {"AddPortMapping", -12, "HTTP 500"}, "UPnP AddPortMapping: -12 HTTP 500"},
      {500, fault("<errorCode>7x</errorCode>"), {"AddPortMapping", std::nullopt, "HTTP 500"},
       "UPnP AddPortMapping: HTTP 500"},
      {200, "<u:AddPortMappingResponse/>" + fault(""), {"", std::nullopt, ""}, ""},
  };
  for (const auto& c : cases) {
    if (c.description[0] == 0) {
      EXPECT_NO_THROW(parseSOAP(c.status, c.body, "AddPortMapping", {}));
      continue;
    }
    try {
      parseSOAP(c.status, c.body, "AddPortMapping", {});
      ADD_FAILURE() << "no fault for " << c.body;
    } catch (const UPnPError& error) {
      EXPECT_EQ(error, c.expected);
      EXPECT_STREQ(error.what(), c.description);
    }
  }
}

}  // namespace
}  // namespace kelo::PortMap
