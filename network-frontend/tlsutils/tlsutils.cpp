/*
 * Reads a server's certificate, chain and key from PEM files, checks that they belong together,
 * and puts them into an OpenSSL context. Loading turns file text into DER blocks through memory
 * BIOs; installing parses those blocks again, so the pair passed between the two steps holds no
 * X509 objects. Both entry points empty OpenSSL's error queue first and build most failure texts
 * by draining it, so a message covers only the current call. File errors come from errno instead
 * and never touch that queue.
 */
#include <tlsutils/tlsutils.hpp>

#include <interop/Format.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tlsutils
{
  namespace
  {
    /// OpenSSL's queued errors as one text (oldest first), and the queue
    /// emptied.
    std::string takeOpenSslErrors()
    {
      std::string text;
      // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, which ends
      // the loop. Two queued errors A and B give "A; B".
      while (const unsigned long code = ERR_get_error())
      {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof(buffer));
        if (!text.empty())
          text += "; ";
        text += buffer;
      }
      // Callers append this to a prefix ending in a colon, so an empty queue still has to yield
      // some words.
      return text.empty() ? std::string("unknown OpenSSL error") : text;
    }

    /// The whole file, read in bounded steps (its size is not trusted).
    std::expected<std::string, std::string> readWholeFile(const std::string& path)
    {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0)
        return std::unexpected(interop::format("open %v: %v", path, std::strerror(errno)));
      std::string text;
      char buffer[65536];
      for (;;)
      {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        // A signal that interrupts the read before any byte arrives is no failure; the same read
        // is tried again.
        if (got < 0 && errno == EINTR)
          continue;
        if (got < 0)
        {
          // close may overwrite errno, so the read's error is saved before it.
          const int error = errno;
          ::close(fd);
          return std::unexpected(interop::format("read %v: %v", path, std::strerror(error)));
        }
        if (got == 0)
          break;
        // Tested before appending, so text never grows past the limit: a file of exactly 16777216
        // bytes passes, and one more byte is refused.
        if (text.size() + size_t(got) > maxKeyPairFileBytes)
        {
          ::close(fd);
          return std::unexpected(
            interop::format("read %v: the file is larger than %v bytes", path, maxKeyPairFileBytes));
        }
        text.append(buffer, size_t(got));
      }
      ::close(fd);
      return text;
    }

    struct BioFree
    {
      void operator()(BIO* bio) const { BIO_free(bio); }
    };
    struct X509Free
    {
      void operator()(X509* certificate) const { X509_free(certificate); }
    };
    using X509Ptr = std::unique_ptr<X509, X509Free>;

    std::unique_ptr<BIO, BioFree> memoryBio(const std::string& text)
    {
      // The BIO reads the string's own memory without copying it, so text must outlive the BIO and
      // stay unchanged. The int cast holds because each file is capped at 16 MiB, and certificate
      // plus chain stay near 32 MiB.
      return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), int(text.size())));
    }

    /// Refuses to ask for a pass phrase: the server has none to give.
    int noPassphrase(char*, int, int, void*) { return -1; }

    X509Ptr fromDer(const std::vector<uint8_t>& der)
    {
      // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a local one. A
      // null result means the bytes did not parse, and the reason is left in the error queue.
      const unsigned char* p = der.data();
      return X509Ptr(d2i_X509(nullptr, &p, long(der.size())));
    }
  }

  // Defined here so that users of the header need only the forward declaration of the key type.
  void EvpPkeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

  std::expected<X509KeyPair, std::string> loadX509KeyPair(const std::string& certFile, const std::string& chainFile,
                                                          const std::string& keyFile)
  {
    auto certText = readWholeFile(certFile);
    if (!certText)
      return std::unexpected(certText.error());
    if (!chainFile.empty())
    {
      // A missing or unreadable chain is no error: the certificate file
      // may hold the whole chain.
      if (auto chainText = readWholeFile(chainFile))
      {
        // A certificate file without a final line end would join its last
        // line with the chain's first.
        if (!certText->empty() && certText->back() != '\n')
          *certText += '\n';
        *certText += *chainText;
      }
    }
    auto keyText = readWholeFile(keyFile);
    if (!keyText)
      return std::unexpected(keyText.error());

    // Errors left on this thread by earlier OpenSSL calls would otherwise end up in the messages
    // below.
    ERR_clear_error();
    X509KeyPair pair;
    // Every CERTIFICATE block in order; other blocks are skipped.
    {
      auto bio = memoryBio(*certText);
      if (!bio)
        return std::unexpected("Can't read the certificates: " + takeOpenSslErrors());
      for (;;)
      {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1)
        {
          // Peeked, not taken: if this is a real fault, or no certificate was found, the entry
          // must still be queued for the message.
          const unsigned long error = ERR_peek_last_error();
          if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE)
          {
            // The end of the text, or text without any block.
            if (!pair.certificates.empty())
              ERR_clear_error();
            break;
          }
          return std::unexpected("Can't read the certificates: " + takeOpenSslErrors());
        }
        const bool isCertificate = std::strcmp(name, "CERTIFICATE") == 0;
        // The block is copied and OpenSSL's three buffers are freed before the branches below, so
        // neither skipping nor returning leaks them.
        std::vector<uint8_t> der(data, data + length);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (!isCertificate)
          continue;
        // Parsed only as a test; the DER bytes are what is kept. One malformed certificate fails
        // the whole load, even when it comes from the optional chain file.
        if (!fromDer(der))
          return std::unexpected("Can't parse a certificate: " + takeOpenSslErrors());
        pair.certificates.push_back(std::move(der));
      }
      if (pair.certificates.empty())
        return std::unexpected("No certificate found in the certificate files: " + takeOpenSslErrors());
    }
    // The first private key block (RSA, EC or PKCS #8 of any of them).
    {
      auto bio = memoryBio(*keyText);
      if (!bio)
        return std::unexpected("Can't read the private key: " + takeOpenSslErrors());
      // With no callback OpenSSL would fall back to prompting on the terminal, which could block
      // the start; this one makes an encrypted key fail at once.
      pair.privateKey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
      if (!pair.privateKey)
        return std::unexpected("Can't read the private key: " + takeOpenSslErrors());
    }
    // The list is not empty here, so front is valid. The key is compared with the first block
    // only, so a certificate file that begins with an intermediate is refused.
    const X509Ptr leaf = fromDer(pair.certificates.front());
    if (!leaf || X509_check_private_key(leaf.get(), pair.privateKey.get()) != 1)
      return std::unexpected("The private key doesn't match the certificate: " + takeOpenSslErrors());
    return pair;
  }

  std::expected<void, std::string> installKeyPair(ssl_ctx_st* ctx, const X509KeyPair& pair)
  {
    ERR_clear_error();
    if (!ctx || pair.certificates.empty() || !pair.privateKey)
      return std::unexpected(std::string("No TLS context or no key pair"));
    const X509Ptr leaf = fromDer(pair.certificates.front());
    // This must come first: it makes the leaf the context's current certificate, and the chain
    // calls below act on that one. The context takes its own reference, so leaf may be freed on
    // return.
    if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1)
      return std::unexpected("Can't use the certificate: " + takeOpenSslErrors());
    if (SSL_CTX_clear_chain_certs(ctx) != 1)
      return std::unexpected("Can't clear the certificate chain: " + takeOpenSslErrors());
    // Index 0 is the leaf, already installed; a pair with a single certificate adds no chain.
    for (size_t i = 1; i < pair.certificates.size(); ++i)
    {
      const X509Ptr certificate = fromDer(pair.certificates[i]);
      // add1 takes its own reference.
      if (!certificate || SSL_CTX_add1_chain_cert(ctx, certificate.get()) != 1)
        return std::unexpected("Can't add a chain certificate: " + takeOpenSslErrors());
    }
    // The context takes a reference of its own, so pair keeps its key and can be destroyed
    // independently.
    if (SSL_CTX_use_PrivateKey(ctx, pair.privateKey.get()) != 1)
      return std::unexpected("Can't use the private key: " + takeOpenSslErrors());
    if (SSL_CTX_check_private_key(ctx) != 1)
      return std::unexpected("The private key doesn't match the certificate: " + takeOpenSslErrors());
    return {};
  }
}
