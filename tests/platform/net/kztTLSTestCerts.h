// Test certificates made at run time with the openssl tool: a CA, a server
// certificate for localhost and 127.0.0.1 signed by it (with a plain and a
// password-protected key), a client certificate, a certificate of the same CA
// for another name only, a certificate for localhost issued by an
// intermediate CA of the CA (its file holds the chain), and a second CA
// nobody trusts. Nothing is committed.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/kztTestShell.h"

namespace kzt_test {

using kzt::test::RunShell;

struct TTestCerts {
  std::string Dir;
  std::string CA, ServerCert, ServerKey, ServerKeyEncrypted, ClientCert, ClientKey;
  std::string OtherNameCert, OtherNameKey;  // CA's, for "elsewhere.test" only
  std::string ChainCert, ChainKey;          // leaf and intermediate, for localhost
  std::string UnknownCA;                    // signed none of the above
  std::string Password = "secret";
  bool Ok = false;

  TTestCerts() {
    char tmpl[] = "/tmp/kzt-certs-XXXXXX";
    Dir = std::string(::mkdtemp(tmpl)) + "/";
    CA = Dir + "ca.pem";
    ServerCert = Dir + "server.pem";
    ServerKey = Dir + "server.key";
    ServerKeyEncrypted = Dir + "server-enc.key";
    ClientCert = Dir + "client.pem";
    ClientKey = Dir + "client.key";
    OtherNameCert = Dir + "other.pem";
    OtherNameKey = Dir + "other.key";
    UnknownCA = Dir + "unknown-ca.pem";
    ChainCert = Dir + "chain.pem";
    ChainKey = Dir + "leaf.key";
    const std::string d = "'" + Dir + "'";
    const std::string script =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout ca.key -out ca.pem -days 2 -subj /CN=kzt-test-ca 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null"
        " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out server.pem -days 2 -extfile san.ext 2>/dev/null"
        " && openssl pkey -in server.key -aes256 -passout pass:" +
        Password +
        " -out server-enc.key 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout client.key -out client.csr -subj /CN=kzt-test-client 2>/dev/null"
        " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out client.pem -days 2 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout other.key -out other.csr -subj /CN=elsewhere.test 2>/dev/null"
        " && printf 'subjectAltName=DNS:elsewhere.test\\n' > other.ext"
        " && openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out other.pem -days 2 -extfile other.ext 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout inter.key -out inter.csr -subj /CN=kzt-test-intermediate 2>/dev/null"
        " && printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign,cRLSign\\n'"
        " > inter.ext"
        " && openssl x509 -req -in inter.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out inter.pem -days 2 -extfile inter.ext 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout leaf.key -out leaf.csr -subj /CN=localhost 2>/dev/null"
        " && openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -CAcreateserial"
        " -out leaf.pem -days 2 -extfile san.ext 2>/dev/null"
        " && cat leaf.pem inter.pem > chain.pem"
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout unknown-ca.key -out unknown-ca.pem -days 2 -subj /CN=kzt-test-ca 2>/dev/null"
        " && echo done";
    Ok = RunShell(script).find("done") != std::string::npos;
  }
  ~TTestCerts() {
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
  }
};

// The certificates of one test program: made on first use, removed at its exit.
inline TTestCerts& Certs() {
  static TTestCerts certs;
  return certs;
}

}  // namespace kzt_test
