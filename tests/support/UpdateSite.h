#pragma once
// The update site of the updater's tests: Python's http.server on loopback,
// serving a folder of its own, and the test key pair that signs its files.

#include <QProcess>
#include <QTemporaryDir>
#include <string>
#include <vector>

class TUpdateSite {
public:
    TUpdateSite();
    ~TUpdateSite();
    TUpdateSite(const TUpdateSite&) = delete;
    TUpdateSite& operator=(const TUpdateSite&) = delete;

    // "http://127.0.0.1:<port>/".
    const std::string& Base() const { return Base_; }
    int Port() const { return Port_; }

    // A file with its signature by the test key.
    void Put(const std::string& name, const std::string& data);
    // A file alone, with whatever content (also a ".sig" of one's own).
    void PutRaw(const std::string& name, const std::string& data);
    void Remove(const std::string& name);

    struct TRequest {
        std::string Path, Agent, CacheControl;
    };
    std::vector<TRequest> Requests() const;
    // Just the paths, in order.
    std::vector<std::string> Paths() const;
    void ClearRequests();

    // The test key pair: its public key (for "Update Key") and a detached
    // signature made with its secret key.
    static std::string TestKeyHex();
    static std::string Sign(const std::string& data);

private:
    QTemporaryDir Dir_;
    std::string Folder_, Log_, Base_;
    int Port_ = 0;
    QProcess Server_;
};

// A port on loopback where nothing listens.
int ClosedPort();
