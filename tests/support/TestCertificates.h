#pragma once

// Header-only, so that tests of every binary share it.

#include <cstdlib>
#include <optional>
#include <string>

namespace kelo::testing {

// A throwaway P-256 CA and one certificate it signed, made by openssl in a folder of the
// test's: for TLS servers (relays, account servers) that the code under test trusts only
// through the CA file it is handed.
struct TestCertificates {
  std::string ca;    // the CA's certificate, PEM
  std::string cert;  // the server's certificate, PEM
  std::string key;   // the server's key, PEM

  // `subjectAltName` as openssl takes it ("IP:127.0.0.1", "DNS:localhost"). None when openssl
  // cannot make them here.
  static std::optional<TestCertificates> make(const std::string& folder, const std::string& subjectAltName) {
    TestCertificates made{folder + "/ca.pem", folder + "/server.pem", folder + "/server.key"};
    const std::string in = "cd '" + folder + "' && ";
    const std::string steps =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=kelo-test-ca "
        "-keyout ca.key -out ca.pem && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=kelo-test-server "
        "-keyout server.key -out server.csr && "
        "printf 'subjectAltName=" + subjectAltName + "\\n' > server.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext "
        "-out server.pem";
    if (std::system((in + "(" + steps + ") > /dev/null 2>&1").c_str()) != 0) return std::nullopt;
    return made;
  }
};

}  // namespace kelo::testing
