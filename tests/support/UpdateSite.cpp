/*
 * Runs the update site as a python3 child that serves a folder inside the object's temporary
 * directory and logs each request to a file. The constructor reads the listening port from the
 * child's first output line. Files are written straight into the served folder; Put also adds a
 * detached Ed25519 signature made by a key pair derived once from a fixed seed. Requests parses
 * the log back into path, agent and cache-control triples.
 */
#include "tests/support/UpdateSite.h"

#include "platform/AtomicFile.h"
#include "tests/support/TestHome.h"
#include "updater/uUpdateSignature.h"

#include <QTcpServer>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sodium.h>
#include <sstream>
#include <stdexcept>

namespace {

// The seed of the test key pair. It signs test files only; no build trusts
// it unless a test names its public key in "Update Key".
const unsigned char kTestSeed[crypto_sign_SEEDBYTES] = {
    0x43, 0x6f, 0x72, 0x76, 0x65, 0x73, 0x73, 0x61, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x6b, 0x65,
    0x79, 0x20, 0x6f, 0x6e, 0x6c, 0x79, 0x2c, 0x20, 0x6e, 0x65, 0x76, 0x65, 0x72, 0x20, 0x75, 0x73};

// Because the pair is derived from the seed, it is the same on every run, so a key hex written
// into a settings file stays valid.
struct TTestKeys {
    unsigned char Public[crypto_sign_PUBLICKEYBYTES];
    unsigned char Secret[crypto_sign_SECRETKEYBYTES];
    TTestKeys() {
        if (sodium_init() < 0)
            throw std::runtime_error("libsodium cannot start");
        crypto_sign_seed_keypair(Public, Secret, kTestSeed);
    }
};

const TTestKeys& Keys() {
    // Built on first use and shared afterwards, so sodium_init runs before the first key
    // derivation.
    static TTestKeys keys;
    return keys;
}

void WriteBytes(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

} // namespace

TUpdateSite::TUpdateSite() {
    if (!Dir_.isValid())
        throw std::runtime_error("cannot create a temporary folder");
    Folder_ = Dir_.filePath("site").toStdString();
    Log_ = Dir_.filePath("requests.log").toStdString();
    std::filesystem::create_directories(Folder_);
    // Creates the log empty, so Requests can read it before any request arrives.
    WriteBytes(Log_, "");
    // Only stdout is read here; the child's stderr goes to the test's own stderr.
    Server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // -u keeps python's output unbuffered, so the PORT line can be read without waiting for a
    // buffer to fill.
    Server_.start("python3",
                  {"-u", QString::fromStdString(TestSourceDir() + "/tests/support/update_site.py"),
                   QString::fromStdString(Folder_), QString::fromStdString(Log_)});
    if (!Server_.waitForStarted(10000))
        throw std::runtime_error("python3 does not start");
    // A line may arrive in pieces; each wait allows 30 s.
    while (!Server_.canReadLine()) {
        if (!Server_.waitForReadyRead(30000))
            throw std::runtime_error("the update site does not say its port");
    }
    std::string line = Server_.readLine().trimmed().toStdString();
    // Anything else on the first line is reported as the error.
    if (line.rfind("PORT ", 0) != 0)
        throw std::runtime_error("the update site says: " + line);
    // stoi throws if the rest of the line is not a number.
    Port_ = std::stoi(line.substr(5));
    Base_ = "http://127.0.0.1:" + std::to_string(Port_) + "/";
}

TUpdateSite::~TUpdateSite() {
    // Killed and then waited for, so no child outlives the object.
    Server_.kill();
    Server_.waitForFinished(10000);
}

void TUpdateSite::Put(const std::string& name, const std::string& data) {
    PutRaw(name, data);
    // The signature covers the exact bytes written and is stored beside them under name.sig.
    PutRaw(name + ".sig", Sign(data));
}

void TUpdateSite::PutRaw(const std::string& name, const std::string& data) {
    WriteBytes(Folder_ + "/" + name, data);
}

void TUpdateSite::Remove(const std::string& name) {
    // The error_code keeps a missing file from throwing.
    std::error_code ec;
    std::filesystem::remove(Folder_ + "/" + name, ec);
}

std::vector<TUpdateSite::TRequest> TUpdateSite::Requests() const {
    std::string log;
    ReadWholeFile(Log_, log);
    std::vector<TRequest> requests;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        // For "GET /a agent=B cache=C" this gives Path "/a", Agent "B" and CacheControl "C".
        size_t agent = line.find(" agent="), cache = line.find(" cache=");
        // Lines that do not start with GET, or lack either marker, are skipped.
        if (line.rfind("GET ", 0) != 0 || agent == std::string::npos || cache == std::string::npos)
            continue;
        requests.push_back({line.substr(4, agent - 4), line.substr(agent + 7, cache - agent - 7),
                            line.substr(cache + 7)});
    }
    return requests;
}

std::vector<std::string> TUpdateSite::Paths() const {
    std::vector<std::string> paths;
    for (const TRequest& r : Requests())
        paths.push_back(r.Path);
    return paths;
}

void TUpdateSite::ClearRequests() {
    WriteBytes(Log_, "");
}

std::string TUpdateSite::TestKeyHex() {
    TUpdateKey key;
    // Copies the raw public key bytes into the updater's key type and formats them with the
    // updater's own hex function, so the text matches what Updater.ini expects.
    std::copy(std::begin(Keys().Public), std::end(Keys().Public), key.begin());
    return UpdateKeyHex(key);
}

std::string TUpdateSite::Sign(const std::string& data) {
    unsigned char sig[crypto_sign_BYTES];
    // Detached means only the signature bytes, with no copy of the message; the length pointer may
    // be null.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), Keys().Secret);
    // Raw bytes, not hex; .sig files carry them unchanged.
    return std::string(reinterpret_cast<char*>(sig), sizeof sig);
}

int ClosedPort() {
    QTcpServer probe;
    // Port 0 lets the system pick a free port. The listener closes when probe goes out of scope on
    // return, so nothing listens there afterwards.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}
