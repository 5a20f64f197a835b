#include "updater/uWinInet.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <memory>
#include <mutex>

namespace {

// A site that accepts the connection but sends nothing for this long has
// hung; the user gets the error instead of a window that never returns.
constexpr long kConnectTimeoutS = 30;
constexpr long kStallTimeoutS = 60;
constexpr int kPollMs = 1000;

void InitCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLM* AsMulti(void* p) {
    return static_cast<CURLM*>(p);
}
CURL* AsEasy(void* p) {
    return static_cast<CURL*>(p);
}

// What every request of the updater shares: the agent name, the proxy from
// the environment (libcurl's default), certificate checks (also the
// default), and nothing but HTTP and HTTPS, redirects included.
void CommonOptions(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, TWinInet::AgentName);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

} // namespace

struct TWinInet::TTransfer {
    std::string Buffer;
    size_t Offset = 0;
    bool Done = false;
    CURLcode Result = CURLE_OK;

    size_t Available() const { return Buffer.size() - Offset; }
};

namespace {

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<std::string*>(user);
    transfer->append(data, size * count);
    return size * count;
}

} // namespace

TWinInet::TWinInet() {
    InitCurl();
}

TWinInet::~TWinInet() {
    CloseUrl();
    CloseSession();
}

bool TWinInet::IsConnected(const std::string& url) {
    std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy)
        return false;
    CommonOptions(easy.get());
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_CONNECT_ONLY, 1L);
    return curl_easy_perform(easy.get()) == CURLE_OK;
}

void TWinInet::OpenSession() {
    CloseSession();
    Multi_ = curl_multi_init();
    Easy_ = curl_easy_init();
    if (Easy_)
        CommonOptions(AsEasy(Easy_));
    // Always from the server: proxies and caches on the way must not
    // answer with a copy of an older document.
    curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
    Headers_ = curl_slist_append(headers, "Pragma: no-cache");
}

void TWinInet::CloseSession() {
    CloseUrl();
    if (Easy_)
        curl_easy_cleanup(AsEasy(Easy_));
    if (Multi_)
        curl_multi_cleanup(AsMulti(Multi_));
    if (Headers_)
        curl_slist_free_all(static_cast<curl_slist*>(Headers_));
    Easy_ = Multi_ = Headers_ = nullptr;
}

void TWinInet::OpenUrl(const std::string& url) {
    CloseUrl();
    const std::string failure = "Unable to open URL: " + url;
    if (!Easy_ || !Multi_) {
        LastError_ = CURLE_FAILED_INIT;
        throw EInternetError(failure);
    }
    CURL* easy = AsEasy(Easy_);
    Transfer_ = new TTransfer;
    BytesRead_ = 0;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(Headers_));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kStallTimeoutS);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &Transfer_->Buffer);
    curl_multi_add_handle(AsMulti(Multi_), easy);

    // The server has answered once its first bytes arrive or the transfer
    // ends; an HTTP error status ends it before any byte is delivered. A
    // transfer that failed after some bytes fails on the read that needs
    // the rest.
    while (Transfer_->Available() == 0 && !Transfer_->Done)
        Drive();
    if (Transfer_->Available() == 0 && Transfer_->Result != CURLE_OK) {
        CloseUrl();
        throw EInternetError(failure);
    }
}

void TWinInet::CloseUrl() {
    if (!Transfer_)
        return;
    if (Multi_ && Easy_)
        curl_multi_remove_handle(AsMulti(Multi_), AsEasy(Easy_));
    delete Transfer_;
    Transfer_ = nullptr;
}

void TWinInet::Finish(int result) {
    Transfer_->Done = true;
    Transfer_->Result = static_cast<CURLcode>(result);
    if (result == CURLE_OK)
        return;
    long status = 0;
    if (result == CURLE_HTTP_RETURNED_ERROR)
        curl_easy_getinfo(AsEasy(Easy_), CURLINFO_RESPONSE_CODE, &status);
    LastError_ = status > 0 ? status : result;
}

void TWinInet::Drive() {
    size_t before = Transfer_->Available();
    int running = 0;
    curl_multi_perform(AsMulti(Multi_), &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(AsMulti(Multi_), &left)) {
        if (msg->msg == CURLMSG_DONE)
            Finish(msg->data.result);
    }
    if (Transfer_->Done || Transfer_->Available() > before)
        return;
    curl_multi_poll(AsMulti(Multi_), nullptr, 0, kPollMs, nullptr);
}

size_t TWinInet::Read(char* buffer, size_t size) {
    if (!Transfer_)
        throw EInternetError("Can't read URL:");
    // Like a blocking read of the Windows internet functions: the block is
    // filled unless the content ends first.
    while (Transfer_->Available() < size && !Transfer_->Done)
        Drive();
    size_t n = std::min(size, Transfer_->Available());
    if (n == 0 && Transfer_->Result != CURLE_OK)
        throw EInternetError("Can't read URL:");
    std::memcpy(buffer, Transfer_->Buffer.data() + Transfer_->Offset, n);
    Transfer_->Offset += n;
    if (Transfer_->Offset == Transfer_->Buffer.size()) {
        Transfer_->Buffer.clear();
        Transfer_->Offset = 0;
    }
    BytesRead_ += n;
    return n;
}

int64_t TWinInet::ContentLength() const {
    if (!Transfer_ || !Easy_)
        return -1;
    curl_off_t length = -1;
    if (curl_easy_getinfo(AsEasy(Easy_), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
        return -1;
    return length;
}

void TWinInet::DownloadToFile(const std::string& fileName, const TDownloadProgress& onProgress) {
    auto report = [&onProgress](int status) {
        if (onProgress)
            onProgress(status);
    };
    report(0);
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(fileName.c_str(), "wb"), std::fclose);
    if (!file) {
        LastError_ = errno;
        throw EInOutError("Cannot create " + fileName + ": " + std::strerror(errno));
    }
    char block[BlockSize];
    for (;;) {
        size_t n = Read(block, sizeof block);
        if (n > 0 && std::fwrite(block, 1, n, file.get()) != n) {
            LastError_ = errno;
            throw EInOutError("Cannot write " + fileName + ": " + std::strerror(errno));
        }
        report(2);
        if (n == 0)
            break;
    }
    report(1);
    if (std::fclose(file.release()) != 0) {
        LastError_ = errno;
        throw EInOutError("Cannot write " + fileName + ": " + std::strerror(errno));
    }
}
