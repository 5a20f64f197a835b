#pragma once
// What a protocol session knows of the account it serves: its name and
// address, its serial, the provider's servers, and the message records of
// its latest POP3 scan. The shell's TAccount adds the listeners.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TPairData;
struct rMessage;

using TDynamicMessageArray = std::vector<rMessage>;
// Records are handed around by this pointer: the account keeps the records
// of its latest scan and the preview window works on a session's array, and
// both must stay valid after the session that filled them is gone.
using TSharedMessages = std::shared_ptr<TDynamicMessageArray>;

struct TAccountRecord {
    std::string Name;
    std::string EmailAddress;
    int Serial = 0;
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
    // The account's current POP3 session handler; it enters itself here and
    // clears the entry when it goes.
    TPairData* Session = nullptr;
    // The message records of the account's latest POP3 session, kept for
    // the preview window.
    TSharedMessages Messages;
};

// One serial per entry of the account list, 0 for a section that has no
// installed account (the installer numbers serials from 1).
using TSerialArray = std::vector<std::int32_t>;
