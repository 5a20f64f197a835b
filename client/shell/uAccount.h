#pragma once
#include "client/incoming/uPopData3Records.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TBBSocket;
class TPairData;

// One installed account of the client: where its local ports are, where the
// provider's servers are, and the two listeners that serve it.
class TAccount {
public:
    TAccount();
    // Closes both listeners, and with them every open connection.
    ~TAccount();
    TAccount(const TAccount&) = delete;
    TAccount& operator=(const TAccount&) = delete;

    int SmtpPort = 0;
    int PopPort = 0;
    std::string SmtpHost;
    std::string PopHost;
    int OldPopPort = 110;
    int OldSmtpPort = 25;
    // "POP Security", "SMTP Security" and "CA File" as the account file
    // gives them (empty: absent).
    std::string PopSecurity;
    std::string SmtpSecurity;
    std::string CaFile;
    // The "CA File" as a path: relative ones are in the program folder
    // appFolder. Empty when the account names none.
    std::string CaFilePath(const std::string& appFolder) const;
    std::unique_ptr<TBBSocket> SmtpListener;
    std::unique_ptr<TBBSocket> PopListener;
    // The account's current POP3 session handler; it enters itself here and
    // clears the entry when it goes.
    TPairData* Session = nullptr;
    std::string Name;
    std::string EmailAddress;
    int Serial = 0;
    // The message records of the account's latest POP3 session, kept for
    // the preview window. Shared: the window holds the same array, which
    // stays valid after the session that filled it is gone.
    TSharedMessages Messages;
};

// One serial per entry of the account list, 0 for a section that has no
// installed account (the installer numbers serials from 1).
using TSerialArray = std::vector<std::int32_t>;
