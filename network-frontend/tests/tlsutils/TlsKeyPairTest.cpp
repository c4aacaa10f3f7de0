// loadX509KeyPair and installKeyPair with keys and certificates made by the
// openssl program in a temporary folder, and a real TLS handshake over
// 127.0.0.1 with OpenSSL on both ends.
#include <tlsutils/tlsutils.hpp>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tls_key_pair_test
{
  namespace fs = std::filesystem;

  // A file that can't be opened gives an empty string, not an error. In derOf the result is then
  // an empty vector, which matches no certificate, so the comparison in the test fails.
  std::string readText(const fs::path& path)
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The stream closes when the function returns, so the bytes are on file before the next openssl
  // command reads them.
  void writeText(const fs::path& path, const std::string& text)
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }

  // A failed command is recorded as a non-fatal test failure and the caller carries on, so one
  // broken setup step shows up with its output and the later steps still run.
  bool shell(const std::string& command)
  {
    // stderr joins the pipe because popen captures stdout only, and openssl writes its reasons to
    // stderr.
    const std::string full = command + " 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (!pipe)
      return false;
    std::string output;
    std::array<char, 4096> buffer;
    size_t got;
    // The output is read to its end before pclose: a child with more to say than the pipe holds
    // would otherwise block or be cut off.
    while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
      output.append(buffer.data(), got);
    // pclose gives the wait status, so an exit code other than 0 and death by a signal both count
    // as failure.
    if (pclose(pipe) != 0)
    {
      ADD_FAILURE() << "command failed: " << command << "\n" << output;
      return false;
    }
    return true;
  }

  // Gives the DER bytes of the first certificate in a PEM file, as openssl converts them and so
  // independently of the loader under test. The conversion is left beside the source, such as
  // rsa.crt.der for rsa.crt, and is overwritten on the next call.
  std::vector<uint8_t> derOf(const fs::path& pem)
  {
    const fs::path der = pem.string() + ".der";
    shell("openssl x509 -in " + pem.string() + " -outform DER -out " + der.string());
    const std::string bytes = readText(der);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }

  /// A CA and, signed by it, server certificates for "localhost" with keys
  /// of every accepted encoding.
  class TlsKeyPairTest : public ::testing::Test
  {
  protected:
    // Runs once for the suite, as making RSA keys is slow. The tests share these files and must
    // not change them.
    static void SetUpTestSuite()
    {
      // mkdtemp replaces the six X in place, so the pattern has to be a writable string and holds
      // the real folder name afterwards.
      std::string pattern = (fs::temp_directory_path() / "zorv-tls-test-XXXXXX").string();
      if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
      dir = pattern;
      const std::string d = dir.string() + "/";
      shell("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -subj /CN=test-ca -keyout " + d +
            "ca.key -out " + d + "ca.crt");
      // Keys: RSA as PKCS #8 and #1, EC as SEC 1 (with and without its
      // parameters block) and PKCS #8, Ed25519 as PKCS #8.
      shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d + "rsa.p8.key");
      // The conversions from here on change the encoding and keep the key: both RSA files hold one
      // key and the three EC files another. That is why a single rsa.crt or ec.crt fits each
      // encoding of its key.
      shell("openssl rsa -in " + d + "rsa.p8.key -traditional -out " + d + "rsa.p1.key");
      shell("openssl ecparam -name prime256v1 -genkey -out " + d + "ec.params.key");
      shell("openssl ec -in " + d + "ec.params.key -out " + d + "ec.sec1.key");
      shell("openssl pkcs8 -topk8 -nocrypt -in " + d + "ec.sec1.key -out " + d + "ec.p8.key");
      shell("openssl genpkey -algorithm ed25519 -out " + d + "ed.p8.key");
      shell("openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:secret -in " + d + "rsa.p8.key -out " + d +
            "rsa.encrypted.key");
      // The name goes in through an extension file when the CA signs. The handshake client checks
      // it against "localhost".
      writeText(dir / "ext.cnf", "subjectAltName=DNS:localhost\n");
      for (const char* kind : {"rsa", "ec", "ed"})
      {
        // For "ec" this picks ec.sec1.key, for "rsa" and "ed" rsa.p8.key and ed.p8.key. The
        // request and the certificate are then named after the kind alone, such as ec.csr and
        // ec.crt.
        const std::string key = d + kind + (std::string(kind) == "ec" ? ".sec1.key" : ".p8.key");
        shell("openssl req -new -key " + key + " -subj /CN=localhost -out " + d + kind + ".csr");
        shell("openssl x509 -req -in " + d + kind + ".csr -CA " + d + "ca.crt -CAkey " + d +
              "ca.key -CAcreateserial -days 30 -extfile " + d + "ext.cnf -out " + d + kind + ".crt");
      }
      writeText(dir / "rsa-and-ca.crt", readText(dir / "rsa.crt") + readText(dir / "ca.crt"));
      // Without its last newline, plain joining with ca.crt would put the END line of one
      // certificate and the BEGIN line of the next on the same line.
      std::string noFinalNewline = readText(dir / "rsa.crt");
      while (!noFinalNewline.empty() && noFinalNewline.back() == '\n')
        noFinalNewline.pop_back();
      writeText(dir / "rsa-no-newline.crt", noFinalNewline);
    }

    static void TearDownTestSuite()
    {
      // The overload with an error code doesn't throw, so a failed removal can't disturb the test
      // result.
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }

    static std::string path(const std::string& name) { return (dir / name).string(); }

    // Static because gtest makes a new fixture object for each test, while the folder is filled
    // once by the static setup.
    static inline fs::path dir;
  };

  TEST_F(TlsKeyPairTest, EveryKeyEncodingLoadsWithItsChain)
  {
    struct Case
    {
      std::string cert;
      std::string key;
      int type;
    };
    for (const Case& c : {Case{"rsa.crt", "rsa.p8.key", EVP_PKEY_RSA}, Case{"rsa.crt", "rsa.p1.key", EVP_PKEY_RSA},
                          Case{"ec.crt", "ec.sec1.key", EVP_PKEY_EC}, Case{"ec.crt", "ec.params.key", EVP_PKEY_EC},
                          Case{"ec.crt", "ec.p8.key", EVP_PKEY_EC}, Case{"ed.crt", "ed.p8.key", EVP_PKEY_ED25519}})
    {
      auto pair = tlsutils::loadX509KeyPair(path(c.cert), path("ca.crt"), path(c.key));
      // The streamed text is evaluated only when the assertion fails, which is the only time
      // error() may be called.
      ASSERT_TRUE(pair) << c.key << ": " << pair.error();
      // Fatal, since the next lines index both entries. The order matters too: the server's
      // certificate first, then its issuer.
      ASSERT_EQ(pair->certificates.size(), 2u) << c.key;
      EXPECT_EQ(pair->certificates[0], derOf(dir / c.cert)) << c.key;
      EXPECT_EQ(pair->certificates[1], derOf(dir / "ca.crt")) << c.key;
      EXPECT_EQ(EVP_PKEY_get_base_id(pair->privateKey.get()), c.type) << c.key;
    }
  }

  TEST_F(TlsKeyPairTest, EmptyOrMissingChainGivesTheCertificateFileOnly)
  {
    // A chain file that doesn't exist is treated like no chain at all, whereas a certificate or
    // key file that doesn't exist is an error (see FaultsAreReportedWithTheirReason).
    for (const std::string& chain : std::vector<std::string>{std::string(), path("missing-chain.crt")})
    {
      auto pair = tlsutils::loadX509KeyPair(path("rsa.crt"), chain, path("rsa.p8.key"));
      ASSERT_TRUE(pair) << pair.error();
      EXPECT_EQ(pair->certificates, std::vector<std::vector<uint8_t>>{derOf(dir / "rsa.crt")});
    }
  }

  TEST_F(TlsKeyPairTest, JoinedFileGivesTheSamePairAsSplitFiles)
  {
    auto joined = tlsutils::loadX509KeyPair(path("rsa-and-ca.crt"), "", path("rsa.p8.key"));
    auto split = tlsutils::loadX509KeyPair(path("rsa.crt"), path("ca.crt"), path("rsa.p8.key"));
    ASSERT_TRUE(joined) << joined.error();
    ASSERT_TRUE(split) << split.error();
    EXPECT_EQ(joined->certificates, split->certificates);
    EXPECT_EQ(joined->certificates.size(), 2u);
    // EVP_PKEY_eq gives 1 for equal keys, 0 for different ones and negative values when it can't
    // compare, so only 1 will do.
    EXPECT_EQ(EVP_PKEY_eq(joined->privateKey.get(), split->privateKey.get()), 1);
  }

  TEST_F(TlsKeyPairTest, CertificateWithoutFinalNewlineIsKeptApartFromTheChain)
  {
    auto pair = tlsutils::loadX509KeyPair(path("rsa-no-newline.crt"), path("ca.crt"), path("rsa.p8.key"));
    ASSERT_TRUE(pair) << pair.error();
    ASSERT_EQ(pair->certificates.size(), 2u);
    EXPECT_EQ(pair->certificates[0], derOf(dir / "rsa.crt"));
    EXPECT_EQ(pair->certificates[1], derOf(dir / "ca.crt"));
  }

  TEST_F(TlsKeyPairTest, FaultsAreReportedWithTheirReason)
  {
    struct Case
    {
      std::string cert, chain, key, error;
    };
    // Each error is the expected beginning of the message. Those ending in ": " name the step that
    // failed and must be followed by more text; the "open" ones already include the reason.
    const std::vector<Case> cases = {
      {"ec.crt", "ca.crt", "rsa.p8.key", "The private key doesn't match the certificate: "},
      {"missing.crt", "ca.crt", "rsa.p8.key", "open " + path("missing.crt") + ": No such file or directory"},
      {"rsa.crt", "ca.crt", "missing.key", "open " + path("missing.key") + ": No such file or directory"},
      {"rsa.p8.key", "", "rsa.p8.key", "No certificate found in the certificate files: "},
      {"rsa.crt", "", "rsa.crt", "Can't read the private key: "},
      {"rsa.crt", "", "rsa.encrypted.key", "Can't read the private key: "},
    };
    for (const Case& c : cases)
    {
      // An empty chain is passed on as it is, because path("") would give the test folder itself.
      auto pair = tlsutils::loadX509KeyPair(path(c.cert), c.chain.empty() ? "" : path(c.chain), path(c.key));
      ASSERT_FALSE(pair) << c.cert << " " << c.key;
      EXPECT_TRUE(pair.error().starts_with(c.error)) << pair.error();
      // OpenSSL's own reason follows the step.
      if (c.error.ends_with(": "))
      {
        EXPECT_GT(pair.error().size(), c.error.size()) << pair.error();
      }
    }
    // An RSA key against an EC certificate differs in type, not just in value, and the message has
    // to say so.
    auto mismatch = tlsutils::loadX509KeyPair(path("ec.crt"), "", path("rsa.p8.key"));
    ASSERT_FALSE(mismatch);
    EXPECT_NE(mismatch.error().find("key type mismatch"), std::string::npos) << mismatch.error();
  }

  /// One handshake: a server with `pair` on 127.0.0.1, a client that trusts
  /// only the test CA and checks the name "localhost". The client's view of
  /// the server's chain (DER, leaf first), or the failure.
  std::expected<std::vector<std::vector<uint8_t>>, std::string> handshake(const tlsutils::X509KeyPair& pair,
                                                                          const std::string& caFile)
  {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> serverCtx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    // The steps that can fail without a peer come before the sockets and the thread, so these
    // returns have nothing to close or join.
    if (auto installed = tlsutils::installKeyPair(serverCtx.get(), pair); !installed)
      return std::unexpected(installed.error());
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> clientCtx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_verify(clientCtx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(clientCtx.get(), caFile.c_str(), nullptr) != 1)
      return std::unexpected(std::string("can't load the CA"));

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one. getsockname then writes it back into
    // address, which the client uses to connect.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    {
      close(listener);
      return std::unexpected(std::string("can't listen"));
    }
    const timeval timeout{10, 0};
    // Written by the server thread and read only after join, so it needs no lock.
    std::string serverResult;
    std::thread server([&] {
      const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0)
      {
        serverResult = "accept failed";
        return;
      }
      setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
      SSL* ssl = SSL_new(serverCtx.get());
      SSL_set_fd(ssl, peer);
      serverResult = SSL_accept(ssl) == 1 ? "ok" : "SSL_accept failed";
      if (serverResult == "ok")
      {
        // One byte goes there and back: under TLS 1.3 the client's SSL_connect can return before
        // the server has finished its side, so the echo shows that both ends completed and can
        // decrypt each other.
        char byte = 0;
        if (SSL_read(ssl, &byte, 1) == 1)
          SSL_write(ssl, &byte, 1);
      }
      SSL_free(ssl);
      close(peer);
    });

    std::expected<std::vector<std::vector<uint8_t>>, std::string> result = std::unexpected(std::string("no handshake"));
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
    {
      SSL* ssl = SSL_new(clientCtx.get());
      SSL_set_fd(ssl, client);
      // This sends the name to the server; the next call is the one that makes verification
      // compare it with the certificate.
      SSL_set_tlsext_host_name(ssl, "localhost");
      SSL_set1_host(ssl, "localhost");
      if (SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK)
      {
        char byte = 'x';
        char echoed = 0;
        if (SSL_write(ssl, &byte, 1) == 1 && SSL_read(ssl, &echoed, 1) == 1 && echoed == 'x')
        {
          std::vector<std::vector<uint8_t>> chain;
          // On the client side this chain includes the server's own certificate. It still belongs
          // to the SSL object, so it is copied out before SSL_free and not freed here.
          STACK_OF(X509)* peerChain = SSL_get_peer_cert_chain(ssl);
          for (int i = 0; peerChain && i < sk_X509_num(peerChain); ++i)
          {
            // With a null pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free
            // once the bytes are copied.
            unsigned char* der = nullptr;
            const int length = i2d_X509(sk_X509_value(peerChain, i), &der);
            chain.emplace_back(der, der + length);
            OPENSSL_free(der);
          }
          result = chain;
        }
      }
      else
        result = std::unexpected(std::string("SSL_connect failed"));
      SSL_free(ssl);
    }
    // SSL_free leaves a descriptor set by SSL_set_fd open. Closing it before the join ends a
    // server read that is still waiting, so the thread can finish.
    close(client);
    server.join();
    close(listener);
    // The client's error wins when both ends fail; the server's is reported only if the client saw
    // nothing wrong.
    if (result && serverResult != "ok")
      return std::unexpected(serverResult);
    return result;
  }

  TEST_F(TlsKeyPairTest, InstalledPairServesARealHandshake)
  {
    for (const auto& [cert, key] :
         {std::pair{"rsa.crt", "rsa.p1.key"}, std::pair{"ec.crt", "ec.sec1.key"}, std::pair{"ed.crt", "ed.p8.key"}})
    {
      auto pair = tlsutils::loadX509KeyPair(path(cert), path("ca.crt"), path(key));
      ASSERT_TRUE(pair) << pair.error();
      auto chain = handshake(*pair, path("ca.crt"));
      ASSERT_TRUE(chain) << cert << ": " << chain.error();
      // Equality covers the order and the CA as well: the server must send the whole installed
      // chain, not just its own certificate.
      EXPECT_EQ(*chain, pair->certificates) << cert;
    }
  }

  TEST_F(TlsKeyPairTest, ClientThatTrustsAnotherCaRefusesTheHandshake)
  {
    auto pair = tlsutils::loadX509KeyPair(path("rsa.crt"), "", path("rsa.p8.key"));
    ASSERT_TRUE(pair) << pair.error();
    // The server's own certificate is no CA: verification must fail.
    EXPECT_EQ(handshake(*pair, path("ec.crt")), std::unexpected(std::string("SSL_connect failed")));
  }
}
