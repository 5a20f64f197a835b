#pragma once
// The updater's only network component: checks that the update site can be
// reached, opens one URL at a time and copies its content into a local
// file in blocks, telling a callback how far it got. HTTP, proxies (from
// the environment, as curl reads them) and TLS with verified certificates
// are libcurl's.

#include "platform/Exceptions.h"

#include <cstdint>
#include <functional>
#include <string>

// A failure to open or read a URL, with the fixed texts the user sees.
class EInternetError : public ECorvessa {
public:
    using ECorvessa::ECorvessa;
    const char* ClassName() const noexcept override { return "EInternetError"; }
};

// A local file that cannot be created or written.
class EInOutError : public ECorvessa {
public:
    using ECorvessa::ECorvessa;
    const char* ClassName() const noexcept override { return "EInOutError"; }
};

// Download progress: 0 when a download starts, 2 after each block written,
// 1 when it has ended.
using TDownloadProgress = std::function<void(int status)>;

class TWinInet {
public:
    static constexpr const char* AgentName = "KVZUpdate";
    static constexpr size_t BlockSize = 2048;

    TWinInet();
    ~TWinInet();
    TWinInet(const TWinInet&) = delete;
    TWinInet& operator=(const TWinInet&) = delete;

    // True when a connection to the host of url can be made (through the
    // proxy the environment names, and with a TLS handshake for https).
    // Needs no open session.
    bool IsConnected(const std::string& url);

    void OpenSession();
    void CloseSession();
    // Asks for url, always from the server (no cache). Raises
    // "Unable to open URL: " + url when no answer comes or the server
    // answers with an HTTP error.
    void OpenUrl(const std::string& url);
    void CloseUrl();
    // Copies what the open URL delivers into fileName (replaced when it
    // exists), in blocks of BlockSize bytes; see the .cpp. A read that fails
    // raises "Can't read URL:"; the file is left as far as it got.
    void DownloadToFile(const std::string& fileName, const TDownloadProgress& onProgress);
    // Reads up to size bytes of the open URL; fewer only at its end, 0 once
    // everything has been read. Raises "Can't read URL:" on a failure.
    size_t Read(char* buffer, size_t size);

    // The code of the last failure, for messages: the HTTP status when the
    // server answered with an error, else libcurl's error code, else the
    // system's error number of a file operation; 0 when none.
    long LastError() const { return LastError_; }
    // The size the server announced for the open URL; -1 when unknown.
    int64_t ContentLength() const;
    // Bytes read from the open URL so far.
    uint64_t BytesRead() const { return BytesRead_; }

private:
    struct TTransfer;
    void Drive();
    void Finish(int result);

    void* Multi_ = nullptr; // CURLM*
    void* Easy_ = nullptr;  // CURL*, the session
    void* Headers_ = nullptr;
    TTransfer* Transfer_ = nullptr;
    long LastError_ = 0;
    uint64_t BytesRead_ = 0;
};
