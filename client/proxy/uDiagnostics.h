#pragma once
// What the diagnostic display shows of a session's dialogue: whole lines,
// and never a password.

#include "shared/uLineFramer.h"

#include <string>
#include <string_view>
#include <vector>

// One line from the mail program (without its line end) as the display may
// show it: the secret part of "PASS secret", "APOP user digest" and
// "AUTH mechanism initial-response" masked. With continuation set (the
// server's last line asked for the next step of an AUTH exchange), the
// whole line is a secret.
std::string MaskSecretLine(std::string_view line, bool continuation);

// Follows both directions of one session for the display. A command may
// arrive split anywhere ("PA" + "SS hunter2"), so masking works on whole
// lines: each side's chunks are assembled first, and each completed line
// is added to trace, masked where it must be.
class TTraceMasker {
public:
    void FromMailProgram(std::string_view chunk, std::vector<std::string>& trace);
    void FromProvider(std::string_view chunk, std::vector<std::string>& trace);

    // A line longer than this is shown in pieces of about this size.
    static constexpr std::size_t kMaxTraceLine = 8192;

private:
    // How the rest of a mail-program line that was too long to hold is
    // shown: as its start was decided.
    enum TLongLine { llNone, llShown, llMasked };

    void ClientLine(std::string_view line, std::vector<std::string>& trace);

    TLineFramer Client_{kMaxTraceLine};
    TLineFramer Server_{kMaxTraceLine};
    // The provider's last line asked for an AUTH continuation ("334" in
    // SMTP, "+ " in POP3): the mail program's next line is a secret.
    bool Continuation_ = false;
    TLongLine ClientLong_ = llNone;
    bool ServerLong_ = false;
};

// Line breaks of protocol text (CR LF, LF or CR) as the display's "\n".
std::string DisplayLineBreaks(const std::string& text);
