#include "client/shell/uAccount.h"

#include "client/incoming/uPopData3.h"
#include "client/proxy/uBBSocket.h"

TAccount::TAccount() = default;

TAccount::~TAccount() {
    // Listeners first: closing them closes their pairs, whose handlers may
    // still refer to this account's session.
    SmtpListener.reset();
    PopListener.reset();
    // Then its POP3 sessions, which outlive their connections for a while.
    ReleasePopSessions(this);
}
