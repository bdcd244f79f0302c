#pragma once

// Throw-away TLS material for loopback test servers: a certificate authority made for one test and a
// server certificate it signed for 127.0.0.1, ::1 and localhost. Clients trust the authority through
// SSL_CERT_FILE, servers load server_cert and server_key.

#include <filesystem>

namespace zelk::test {

struct TlsCerts {
    std::filesystem::path ca_cert;     // PEM; the file to put in SSL_CERT_FILE
    std::filesystem::path ca_key;      // PEM; for tests that sign more certificates themselves
    std::filesystem::path server_cert; // PEM; subject alternative names 127.0.0.1, ::1, localhost
    std::filesystem::path server_key;  // PEM
};

// Makes a fresh authority and server certificate in `folder` (created when missing) with the openssl
// command, through tools/backend/make-certs.sh so that tests and `make run` share one recipe. Throws
// std::runtime_error when the files could not be made.
//
// Thread safety: may be called from any thread; it waits for the child process it starts.
TlsCerts make_tls_certs(const std::filesystem::path& folder);

} // namespace zelk::test
