#pragma once
// Certificates for tests of TLS toward the provider, made at run time with
// the openssl program in a temporary folder: a test CA, and certificates it
// (or a CA nobody trusts) signs for chosen names and periods.

#include <QTemporaryDir>
#include <string>
#include <vector>

class TTestCertificates {
public:
    // Makes the test CA. Fails the test (and leaves CaFile empty) when
    // openssl cannot.
    TTestCertificates();

    struct TIssued {
        std::string CertificateFile; // the certificate, then its CA's
        std::string KeyFile;
    };
    enum TIssuer { TestCa, UnknownCa };
    // A server certificate for the names (host names, or IP addresses),
    // valid from now for days; a negative count makes one that expired
    // that many days ago.
    TIssued Issue(const std::vector<std::string>& names, int days = 30, TIssuer issuer = TestCa);
    // For localhost and 127.0.0.1, from the test CA, valid.
    TIssued Localhost() { return Issue({"localhost", "127.0.0.1"}); }

    // The test CA's certificate (PEM), to be trusted.
    std::string CaFile() const { return CaFile_; }

private:
    void MakeCa(const std::string& name, const std::string& stem);
    std::string Path(const std::string& name) const;

    QTemporaryDir Dir_;
    std::string CaFile_;
    int Issued_ = 0;
};
