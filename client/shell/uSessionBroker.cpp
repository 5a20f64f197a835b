/*
 * Connects the client's sessions to the rest of the program. Services gives a session its bundle
 * of services. Carry handles each TSessionRequest by the kind of its body: it passes
 * central-server work to Parts_.Central and maps the outcome, and it puts questions, messages and
 * response batches off to the event loop. Deferred work captures a QPointer to the broker, so a
 * broker destroyed in the meantime is noticed before its parts are used. OfflineWarned_ is shared
 * between server checks, so the offline message is shown once per outage.
 */
#include "client/shell/uSessionBroker.h"

#include "client/outgoing/uServerQuestions.h"
#include "client/outgoing/uSmtpSession.h"
#include "client/responses/fRecruiterCore.h"
#include "client/session/uClientSettings.h"
#include "client/shell/uClientCore.h"
#include "client/shell/uIconState.h"
#include "platform/ErrorLog.h"
#include "platform/Prompter.h"

#include <QPointer>
#include <QTimer>
#include <type_traits>

// Maps each central-server outcome kind onto the session's kind of the same name, and copies the
// reply text and reason.
TServerOutcome SessionOutcome(const TCentralOutcome& outcome) {
    TServerOutcome out;
    switch (outcome.Kind) {
    case TCentralOutcome::okReply:
        out.Kind = TServerOutcome::okReply;
        break;
    case TCentralOutcome::okNoServer:
        out.Kind = TServerOutcome::okNoServer;
        break;
    case TCentralOutcome::okNoResponse:
        out.Kind = TServerOutcome::okNoResponse;
        break;
    case TCentralOutcome::okFailed:
        out.Kind = TServerOutcome::okFailed;
        break;
    }
    out.Reply = outcome.Reply;
    out.Why = outcome.Why;
    return out;
}

TSessionBroker::TSessionBroker(TParts parts, QObject* parent)
    : QObject(parent), Parts_(std::move(parts)) {}

TSessionServices TSessionBroker::Services() {
    TSessionServices services;
    services.Clock = Parts_.Clock;
    services.Whitelist = Parts_.Whitelist;
    services.Diagnostics = Parts_.Diagnostics;
    // The broker itself serves as view, tray, notes and carrier, so these session calls land in
    // its own methods below. The other services are handed through from Parts_.
    services.View = this;
    services.Tray = this;
    services.Notes = this;
    services.Host = Parts_.Host;
    services.Carrier = this;
    services.Tokens = Parts_.Tokens;
    services.Settings = Parts_.Settings;
    services.AppFolder = Parts_.AppFolder;
    return services;
}

// An answer goes back from the event loop, never inside the session's call.
void TSessionBroker::Answer(std::function<void(const TSessionAnswer&)> answer,
                            TSessionAnswer reply) {
    // The call is queued on this broker's thread, so the session's callback runs after Carry has
    // returned, with copies of answer and reply held by the lambda.
    QMetaObject::invokeMethod(
        this, [answer = std::move(answer), reply = std::move(reply)] { answer(reply); },
        Qt::QueuedConnection);
}

void TSessionBroker::Carry(TSessionRequest request,
                           std::function<void(const TSessionAnswer&)> answer) {
    // The id is copied first because some branches move parts of the request out before the answer
    // is built.
    const TRequestId id = request.Id;
    std::visit(
        [&](auto& body) {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, rq::CheckServer>) {
                CheckServer(id, std::move(answer));
            } else if constexpr (std::is_same_v<T, rq::Authorize>) {
                Authorize(id, std::move(answer));
            } else if constexpr (std::is_same_v<T, rq::Stamp>) {
                // answer is copied into the callback, and the central client's outcome becomes the
                // session's outcome under the request's id.
                Parts_.Central->Stamp(body.Code, body.Recipients, body.StampHost,
                                      [id, answer](const TCentralOutcome& outcome) {
                                          TSessionAnswer reply;
                                          reply.Id = id;
                                          reply.Outcome = SessionOutcome(outcome);
                                          answer(reply);
                                      });
            } else if constexpr (std::is_same_v<T, rq::ValidateStamp>) {
                Parts_.Central->Validate(body.Value, body.AccountAddress,
                                         [id, answer](const TCentralOutcome& outcome) {
                                             TSessionAnswer reply;
                                             reply.Id = id;
                                             reply.Outcome = SessionOutcome(outcome);
                                             answer(reply);
                                         });
            } else if constexpr (std::is_same_v<T, rq::AskBypassServer> ||
                                 std::is_same_v<T, rq::AskSendWithoutStamp>) {
                // The whole body is passed on, since Ask tells the two questions apart itself.
                Ask(id, request.Body, std::move(answer));
            } else if constexpr (std::is_same_v<T, rq::SendResponses>) {
                SendResponses(id, std::move(body.Batch), std::move(answer));
            } else if constexpr (std::is_same_v<T, rq::ShowMessage>) {
                // Shown from the event loop: the box may run its own loop.
                QPointer<TSessionBroker> self(this);
                // The QPointer skips the message if the broker is gone when the timer fires. No
                // answer is sent for this request, nor for OpenPreview.
                QTimer::singleShot(0, this, [self, text = body.Text] {
                    if (self && self->Parts_.Prompter)
                        self->Parts_.Prompter->ShowMessage(text);
                });
            } else if constexpr (std::is_same_v<T, rq::OpenPreview>) {
                // This runs at once, inside the session's call, and only when a view exists.
                if (Parts_.View)
                    Parts_.View->OpenPreview(static_cast<TAccount*>(body.Account), body.Records);
            }
        },
        request.Body);
}

// Is the central server there? While it is not, the user is told once.
void TSessionBroker::CheckServer(TRequestId id,
                                 std::function<void(const TSessionAnswer&)> answer) {
    QPointer<TSessionBroker> self(this);
    Parts_.Central->CheckServer([self, id, answer](bool reachable) {
        if (self) {
            if (reachable) {
                // A reachable server clears the flag, so the next outage is announced again.
                self->OfflineWarned_ = false;
            } else if (!self->OfflineWarned_) {
                // Noted first: sessions that start while the message is
                // shown do not show it again.
                self->OfflineWarned_ = true;
                if (self->Parts_.Prompter)
                    self->Parts_.Prompter->ShowMessage(kOfflineMessage);
            }
        }
        // The answer goes back even when the broker is gone, and it carries whether the server was
        // reachable.
        TSessionAnswer reply;
        reply.Id = id;
        reply.Yes = reachable;
        answer(reply);
    });
}

// An authorization taken as a session's own: its code, and the pacing of
// the next one. Denied throughout, or a reply that is none, is a failure of
// its own kind (okFailed).
void TSessionBroker::Authorize(TRequestId id, std::function<void(const TSessionAnswer&)> answer) {
    QPointer<TSessionBroker> self(this);
    Parts_.Central->Authorize(
        [self, id, answer](const TCentralOutcome& outcome, const std::string& stampHost) {
            TSessionAnswer reply;
            reply.Id = id;
            reply.Outcome = SessionOutcome(outcome);
            // A code comes only from an answered outcome while the broker is still alive.
            // Otherwise the mapped outcome goes back without a code or stamp host.
            if (outcome.Answered() && self) {
                try {
                    reply.Code = self->Parts_.Central->TakeSessionAuthorization(outcome.Reply);
                    reply.StampHost = stampHost;
                } catch (const std::exception& e) {
                    // A reply that TakeSessionAuthorization refuses by throwing becomes okFailed,
                    // with the exception's text as the reason.
                    reply.Outcome.Kind = TServerOutcome::okFailed;
                    reply.Outcome.Why = e.what();
                }
            }
            answer(reply);
        });
}

// The questions of the server-unavailable dialogs. Asked from the event
// loop, not inside the session; without anyone to ask, the default answer
// goes back at once, marked unasked.
void TSessionBroker::Ask(TRequestId id, const TRequestBody& question,
                         std::function<void(const TSessionAnswer&)> answer) {
    TServerQuestions* questions = Parts_.Questions;
    TSessionAnswer reply;
    reply.Id = id;
    // With no question service, or one that cannot ask now, the default answers of
    // TUnseenServerQuestions go back through the queued Answer, marked Unasked.
    if (!questions || !questions->CanAsk()) {
        reply.Unasked = true;
        // Noted as a box nobody saw, with its default answer.
        TUnseenServerQuestions unseen;
        if (const auto* bypass = std::get_if<rq::AskBypassServer>(&question))
            reply.Yes = unseen.AskBypassServer(bypass->Wording);
        else if (const auto* send = std::get_if<rq::AskSendWithoutStamp>(&question))
            reply.Yes = unseen.AskSendWithoutStamp(send->Text, send->NotResponding);
        Answer(std::move(answer), reply);
        return;
    }
    QPointer<TSessionBroker> self(this);
    QTimer::singleShot(0, this, [self, question, reply, answer = std::move(answer)]() mutable {
        if (!self)
            return;
        // Questions is read again when the timer fires. If the broker is gone by then, the lambda
        // returns and no answer is sent.
        TServerQuestions* questions = self->Parts_.Questions;
        if (const auto* bypass = std::get_if<rq::AskBypassServer>(&question))
            reply.Yes = questions->AskBypassServer(bypass->Wording);
        else if (const auto* send = std::get_if<rq::AskSendWithoutStamp>(&question))
            reply.Yes = questions->AskSendWithoutStamp(send->Text, send->NotResponding);
        answer(reply);
    });
}

// The challenges or recruitment messages of a POP3 session. One sender at a
// time: a session that finds it at work is answered at once, and its
// senders wait for a later session.
void TSessionBroker::SendResponses(TRequestId id, TResponseBatch batch,
                                   std::function<void(const TSessionAnswer&)> answer) {
    TSessionAnswer reply;
    reply.Id = id;
    TRecruiterSender* sender = Parts_.Recruiter;
    // When the sender is absent or busy, the batch is dropped and an answer carrying only the id
    // goes back through the queue.
    if (!sender || sender->SenderBusy()) {
        Answer(std::move(answer), reply);
        return;
    }
    QPointer<TSessionBroker> self(this);
    QTimer::singleShot(0, this,
                       [self, sender, batch = std::move(batch), reply, answer = std::move(answer)] {
                           // Busy is checked again because another batch may have started before
                           // the timer fired. The answer goes back whether or not the batch was
                           // sent.
                           if (self && !sender->SenderBusy())
                               sender->SendBatch(batch);
                           answer(reply);
                       });
}

TViewFilter TSessionBroker::ViewFilter() const {
    // MsgHandling is read from the shared settings at each call, so a changed value applies at
    // once; for example, 2 gives vfBad.
    return ViewFilterFor(Parts_.Settings->MsgHandling);
}

bool TSessionBroker::PreviewAvailable() const {
    return PreviewAvailableFor(Parts_.Settings->MsgHandling);
}

void TSessionBroker::PreviewMenuOff() {
    // Tells the view, when there is one, that the preview is no longer available.
    if (Parts_.View)
        Parts_.View->PreviewAvailabilityChanged(false);
}

bool TSessionBroker::IsPreviewState() const {
    // The tray calls forward to Parts_.Tray, so its hold-tip and preview rules apply to sessions
    // too.
    return Parts_.Tray->IsPreviewState();
}

void TSessionBroker::ShowWorking() {
    Parts_.Tray->ShowWorking();
}

void TSessionBroker::ShowNormal() {
    Parts_.Tray->ShowNormal();
}

void TSessionBroker::ShowGoodWaiting() {
    Parts_.Tray->ShowGoodWaiting();
}

void TSessionBroker::ShowMessageTip(const std::string& text) {
    Parts_.Tray->ShowMessageTip(text);
}

void TSessionBroker::ResponseMessagesOff() {
    // The callback is optional; without one, this does nothing.
    if (Parts_.ResponseMessagesOff)
        Parts_.ResponseMessagesOff();
}

TSerialArray TSessionBroker::GetAccountSerials() const {
    // Without a serials callback, the session gets an empty TSerialArray.
    return Parts_.Serials ? Parts_.Serials() : TSerialArray();
}
