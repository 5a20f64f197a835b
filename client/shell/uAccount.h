#pragma once
#include "client/session/uAccountRecord.h"

#include <memory>

class TBBSocket;

// One installed account of the client: its record (where its local ports
// are, where the provider's servers are) and the two listeners that serve
// it.
class TAccount : public TAccountRecord {
public:
    TAccount();
    // Closes both listeners, and with them every open connection.
    ~TAccount();
    TAccount(const TAccount&) = delete;
    TAccount& operator=(const TAccount&) = delete;

    std::unique_ptr<TBBSocket> SmtpListener;
    std::unique_ptr<TBBSocket> PopListener;
};
