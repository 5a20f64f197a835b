#include "client/responses/fRecruiterSmtp.h"

#include "platform/Pump.h"

#include <atomic>
#include <curl/curl.h>
#include <mutex>
#include <thread>

namespace {

void InitCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TUpload {
    const std::string* Text = nullptr;
    size_t Offset = 0;
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
    auto* upload = static_cast<TUpload*>(user);
    const size_t n = std::min(size * count, upload->Text->size() - upload->Offset);
    upload->Text->copy(buffer, n, upload->Offset);
    upload->Offset += n;
    return n;
}

std::string Url(const rSmtpTarget& target) {
    const rCurlTls tls = CurlTlsFor(target.Tls);
    std::string host = target.Host;
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]"; // an IPv6 address
    return std::string(tls.Scheme) + "://" + host + ":" + std::to_string(target.Port);
}

long UseSsl(const rSmtpTarget& target) {
    switch (CurlTlsFor(target.Tls).UseSsl) {
    case rCurlTls::usAll:
        return CURLUSESSL_ALL;
    case rCurlTls::usTry:
        return CURLUSESSL_TRY;
    default:
        return CURLUSESSL_NONE;
    }
}

// Ends a handle, and its connection with QUIT, off this thread: curl
// waits for the server's reply to QUIT.
void CleanupAside(CURL* easy) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        curl_easy_cleanup(easy);
        done = true;
    });
    try {
        PumpUntil([&done] { return done.load(); }, 3 * TCurlSmtp::kMessageTimeoutS * 1000,
                  "SMTP QUIT timed out");
    } catch (const EPumpTimeOut&) {
    }
    worker.join();
}

} // namespace

struct TCurlSmtp::TImpl {
    // The handle of the messages: its connection is used again by the next
    // message while the server keeps it open.
    CURL* Easy = nullptr;
    rSmtpTarget Target;
    bool Connected = false;
    char Error[CURL_ERROR_SIZE] = {};

    CURL* NewEasy() {
        CURL* easy = curl_easy_init();
        if (!easy)
            return nullptr;
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
        curl_easy_setopt(easy, CURLOPT_URL, Url(Target).c_str());
        curl_easy_setopt(easy, CURLOPT_USE_SSL, UseSsl(Target));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, kMessageTimeoutS);
        curl_easy_setopt(easy, CURLOPT_SERVER_RESPONSE_TIMEOUT, kMessageTimeoutS);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, Error);
        if (!Target.CaFile.empty())
            curl_easy_setopt(easy, CURLOPT_CAINFO, Target.CaFile.c_str());
        if (Target.Authenticate) {
            curl_easy_setopt(easy, CURLOPT_USERNAME, Target.User.c_str());
            curl_easy_setopt(easy, CURLOPT_PASSWORD, Target.Password.c_str());
            curl_easy_setopt(easy, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
        }
        return easy;
    }

    // Runs one transfer to its end on a thread of its own while the event
    // loop serves everything else. (libcurl waits for some SMTP replies
    // inside its calls, also through its multi interface: the end of a
    // message's data, for one; on this thread that would stall every other
    // session for as long as the server takes.) curl's own time-outs end
    // every transfer.
    bool Run(CURL* easy, std::string& error) {
        Error[0] = 0;
        std::atomic<bool> done{false};
        CURLcode result = CURLE_OK;
        std::thread worker([&] {
            result = curl_easy_perform(easy);
            done = true;
        });
        try {
            PumpUntil([&done] { return done.load(); },
                      static_cast<int>(kMessageTimeoutS * 3) * 1000, "SMTP transfer timed out");
        } catch (const EPumpTimeOut&) {
        }
        worker.join();
        if (result == CURLE_OK)
            return true;
        error = Error[0] ? Error : curl_easy_strerror(result);
        return false;
    }
};

TCurlSmtp::TCurlSmtp() : Impl_(new TImpl) {
    InitCurl();
}

TCurlSmtp::~TCurlSmtp() {
    Disconnect();
    delete Impl_;
}

bool TCurlSmtp::Connect(const rSmtpTarget& target, std::string& error) {
    Disconnect();
    Impl_->Target = target;
    CURL* probe = Impl_->NewEasy();
    Impl_->Easy = Impl_->NewEasy();
    if (!probe || !Impl_->Easy) {
        if (probe)
            curl_easy_cleanup(probe);
        error = "SMTP client could not start";
        Disconnect();
        return false;
    }
    // Greeting, EHLO, STARTTLS and the login, and no message: a server that
    // cannot be reached, or refuses the login, is known before any sender
    // is tried.
    curl_easy_setopt(probe, CURLOPT_CONNECT_ONLY, 1L);
    const bool ok = Impl_->Run(probe, error);
    CleanupAside(probe);
    if (!ok)
        Disconnect();
    Impl_->Connected = ok;
    return ok;
}

bool TCurlSmtp::Send(const std::string& from, const std::string& to, const std::string& message,
                     std::string& error) {
    if (!Impl_->Connected || !Impl_->Easy) {
        error = "Not connected";
        return false;
    }
    CURL* easy = Impl_->Easy;
    const std::string mailFrom = "<" + from + ">";
    curl_slist* recipients = curl_slist_append(nullptr, ("<" + to + ">").c_str());
    TUpload upload{&message, 0};
    curl_easy_setopt(easy, CURLOPT_MAIL_FROM, mailFrom.c_str());
    curl_easy_setopt(easy, CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, ReadUpload);
    curl_easy_setopt(easy, CURLOPT_READDATA, &upload);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    const bool ok = Impl_->Run(easy, error);
    curl_easy_setopt(easy, CURLOPT_MAIL_RCPT, nullptr);
    curl_slist_free_all(recipients);
    return ok;
}

void TCurlSmtp::Disconnect() {
    Impl_->Connected = false;
    if (Impl_->Easy) {
        // Closes the connection kept for the next message (with QUIT).
        CleanupAside(Impl_->Easy);
        Impl_->Easy = nullptr;
    }
}
