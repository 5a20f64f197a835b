/*
 * Creates certificates with the openssl command line inside the object's temporary folder.
 * Construction makes two self-signed EC CAs. Each Issue call then writes an extension file, makes
 * a key and a signing request, signs the request with the chosen CA, and joins the leaf and that
 * CA's certificate into one chain file. File names and serials come from a running counter, so
 * issued certificates never overwrite each other.
 */
#include "tests/support/TestCertificates.h"

#include <QHostAddress>
#include <QProcess>
#include <fstream>
#include <gtest/gtest.h>

namespace {

// Runs openssl with the arguments; false (and a test failure) when it fails.
bool OpenSsl(const std::vector<std::string>& args) {
    QStringList list;
    for (const std::string& a : args)
        list << QString::fromStdString(a);
    QProcess process;
    // Merged channels put openssl's error output into the same buffer, so the failure message
    // shows what openssl complained of.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("openssl", list);
    // Waits at most 60 s. A program that does not start, does not end in time, crashes or exits
    // non-zero all count as failure.
    const bool done = process.waitForFinished(60000);
    const bool ok = done && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    EXPECT_TRUE(ok) << "openssl " << list.join(' ').toStdString() << ": "
                    << process.readAll().toStdString();
    return ok;
}

} // namespace

// The trusted CA goes to ca.key and ca.pem, the untrusted one to unknown-ca.key and
// unknown-ca.pem; Issue chooses between these two stems.
TTestCertificates::TTestCertificates() {
    MakeCa("Corvessa Test CA", "ca");
    MakeCa("Unknown Test CA", "unknown-ca");
    CaFile_ = Path("ca.pem");
}

std::string TTestCertificates::Path(const std::string& name) const {
    return Dir_.filePath(QString::fromStdString(name)).toStdString();
}

void TTestCertificates::MakeCa(const std::string& name, const std::string& stem) {
    // -nodes leaves the key unencrypted, so later openssl calls need no passphrase. The critical
    // CA:TRUE constraint and keyCertSign usage let it sign the server certificates.
    OpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", Path(stem + ".key"), "-out", Path(stem + ".pem"), "-days", "30", "-subj",
             "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
}

TTestCertificates::TIssued TTestCertificates::Issue(const std::vector<std::string>& names, int days,
                                                    TIssuer issuer) {
    // Pre-increment: the first call uses stem server-1 and serial 1001, the second server-2 and
    // 1002, so each certificate has its own files and serial.
    const std::string stem = "server-" + std::to_string(++Issued_);
    const std::string ca = issuer == TestCa ? "ca" : "unknown-ca";
    std::string alternatives;
    for (const std::string& name : names)
        alternatives += std::string(alternatives.empty() ? "" : ",") +
                        (QHostAddress().setAddress(QString::fromStdString(name)) ? "IP:" : "DNS:") +
                        name;
    {
        // Kept in its own block so the stream closes and flushes the extension file before openssl
        // reads it.
        std::ofstream extensions(Path(stem + ".ext"));
        extensions << "subjectAltName=" << alternatives << "\n"
                   << "extendedKeyUsage=serverAuth\n"
                   << "basicConstraints=CA:FALSE\n";
    }
    TIssued issued{Path(stem + ".pem"), Path(stem + ".key")};
    // The subject name is the first name only; names.at(0) throws std::out_of_range for an empty
    // list. The private key is written straight to the returned KeyFile.
    OpenSsl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", issued.KeyFile, "-out", Path(stem + ".csr"), "-subj",
             "/CN=" + names.at(0)});
    // A negative count puts the end of the period in the past.
    OpenSsl({"x509", "-req", "-in", Path(stem + ".csr"), "-CA", Path(ca + ".pem"), "-CAkey",
             Path(ca + ".key"), "-set_serial", std::to_string(1000 + Issued_), "-days",
             std::to_string(days), "-extfile", Path(stem + ".ext"), "-out", Path(stem + ".leaf")});
    // The chain the server presents: its certificate, then its CA's.
    std::ofstream chain(issued.CertificateFile, std::ios::binary);
    // Appends the leaf and then the issuing CA's PEM, byte for byte.
    for (const std::string& part : {stem + ".leaf", ca + ".pem"}) {
        std::ifstream in(Path(part), std::ios::binary);
        chain << in.rdbuf();
    }
    return issued;
}
