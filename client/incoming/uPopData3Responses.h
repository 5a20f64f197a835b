#pragma once
// The answers to unknown senders while the client has no challenge and
// recruitment sender yet.
//
// NOTHING IS SENT HERE. A batch is only recorded: every sender that the
// sender would write to enters the invitation list, as after a message
// that went out, so the rest of the filter (held mail, pending senders,
// the hold time, answers not repeated) works as it will with the real
// sender; and the error log says, once per batch, that no message went
// out. The challenge and recruitment sender replaces this class as the
// client's TResponseSender.

#include "client/shell/uSessionServices.h"

#include <string>

class TClock;

class TUnsentResponses : public TResponseSender {
public:
    // Answers at most this many entries of a batch; the rest wait for a
    // later session.
    static constexpr int kMaxPerBatch = 50;

    // folder: where the invitation list is; clock: "today" for its
    // entries. Both must outlive the object.
    TUnsentResponses(std::string folder, const TClock& clock);

    bool SenderBusy() const override { return Busy_; }
    // Records the batch; raises EFileWriteError when the list cannot be
    // saved.
    void SendBatch(const TResponseBatch& batch) override;

private:
    std::string Folder_;
    const TClock& Clock_;
    bool Busy_ = false;
};
