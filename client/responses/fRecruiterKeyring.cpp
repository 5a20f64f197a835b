// The outgoing server's password in the desktop's keyring (Secret Service)
// through QtKeychain. A keyring that does not answer within a few seconds
// counts as none: the caller then keeps the password its own way.
#include "client/responses/fRecruiterCore.h"

#include "platform/Pump.h"

#include <QPointer>
#include <qt6keychain/keychain.h>

namespace {

constexpr char kService[] = "Corvessa";
constexpr int kKeyringTimeoutMs = 5000;

// Runs a job to its end with the event loop going; false when it never
// finished.
bool RunJob(QKeychain::Job& job) {
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, [&finished] { finished = true; });
    job.start();
    try {
        PumpUntil([&finished] { return finished; }, kKeyringTimeoutMs, "Keyring timed out");
    } catch (const EPumpTimeOut&) {
        return false;
    }
    return true;
}

class TKeychainStore : public TSecretStore {
public:
    TAnswer Read(const std::string& key, std::string& value) override {
        if (Unavailable_)
            return saNoKeyring;
        QKeychain::ReadPasswordJob job(kService);
        job.setAutoDelete(false);
        job.setInsecureFallback(false);
        job.setKey(QString::fromStdString(key));
        if (!RunJob(job))
            return NoKeyring();
        if (job.error() == QKeychain::EntryNotFound)
            return saMissing;
        if (job.error() != QKeychain::NoError)
            return NoKeyring();
        value = job.textData().toStdString();
        return saFound;
    }

    bool Write(const std::string& key, const std::string& value) override {
        if (Unavailable_)
            return false;
        QKeychain::WritePasswordJob job(kService);
        job.setAutoDelete(false);
        job.setInsecureFallback(false);
        job.setKey(QString::fromStdString(key));
        job.setTextData(QString::fromStdString(value));
        if (!RunJob(job) || job.error() != QKeychain::NoError) {
            NoKeyring();
            return false;
        }
        return true;
    }

private:
    // Once the keyring has not answered, it is not asked again in this run:
    // every later read would wait for it again.
    TAnswer NoKeyring() {
        Unavailable_ = true;
        return saNoKeyring;
    }
    bool Unavailable_ = false;
};

} // namespace

std::unique_ptr<TSecretStore> DesktopKeyring() {
    return std::make_unique<TKeychainStore>();
}
