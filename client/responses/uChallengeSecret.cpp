// Where the installation's challenge secret lives: in the desktop's keyring
// when one answers; else in a file of the program folder readable by its
// owner only, which the error log says once. It is made the first time.
#include "client/responses/fRecruiterCore.h"
#include "client/responses/uChallengeToken.h"
#include "platform/AppFolder.h"
#include "platform/AtomicFile.h"
#include "platform/ErrorLog.h"
#include "shared/uRZUtil.h"

TChallengeKey LoadChallengeKey(const std::string& folder, TSecretStore& keyring,
                               const TClock& clock) {
    const std::string path = JoinPath(folder, kChallengeKeyFile);
    std::vector<TChallengeKey::TSecret> secrets;
    TChallengeKey::TSecret secret;
    std::string text;
    const TSecretStore::TAnswer answer = keyring.Read(kChallengeKeyringKey, text);
    if (answer == TSecretStore::saFound && TChallengeKey::FromHex(TrimText(text), secret))
        secrets.push_back(secret);
    // A secret kept in the file (when no keyring answered once) still
    // recognises the answers to the challenges made with it.
    std::string kept;
    if (ReadDataFile(path, kept) == TReadStatus::rsRead &&
        TChallengeKey::FromHex(TrimText(kept), secret))
        secrets.push_back(secret);
    if (!secrets.empty())
        return TChallengeKey(std::move(secrets));

    secret = TChallengeKey::NewSecret();
    const std::string hex = TChallengeKey::ToHex(secret);
    if (answer != TSecretStore::saNoKeyring && keyring.Write(kChallengeKeyringKey, hex))
        return TChallengeKey({secret});
    std::string error;
    if (WriteFileAtomically(path, hex + "\r\n", &error, kPrivateFileMode))
        WriteErrorLog("No keyring answered: the secret of the challenges' tokens is kept in " +
                          path + ", readable by its owner only",
                      clock);
    else
        WriteErrorLog("The secret of the challenges' tokens cannot be kept (" + error +
                          "): answers to this run's challenges are recognised only until the "
                          "client ends",
                      clock);
    return TChallengeKey({secret});
}
