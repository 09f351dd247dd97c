// A fresh key and a self-signed certificate for the loopback names "127.0.0.1" and "localhost" (and any
// extra host names a test resolves to the loopback), made at test time so that no key lives in the tree. The certificate is its own authority: a client that
// trusts it (curl --cacert, the raw TLS client) accepts a server that presents it.
#pragma once

#include <string>
#include <vector>

namespace TestSupport {

struct SelfSignedCertificate {
    std::string certificatePem;
    std::string privateKeyPem;
    std::string certificateDer;
    std::string privateKeyDer;
};

// Throws std::runtime_error when the TLS library fails.
SelfSignedCertificate makeSelfSignedCertificate(const std::vector<std::string>& extraHosts = {});

// Writes text into a file (replacing it); throws std::runtime_error when that fails.
void writeTextFile(const std::string& path, const std::string& text);

} // namespace TestSupport
