// The error log's writers and the diagnostic display of the main form.
#include "client/shell/fPalvenorClient.h"
#include "client/shell/uDiagnostics.h"

#include "client/proxy/uBBSocket.h"

#include "platform/AtomicFile.h"
#include "platform/ErrorLog.h"
#include "platform/Prompter.h"

#include <QPlainTextEdit>
#include <QTextBlock>

namespace {
// The display is cleared when a line is added to more than this many.
constexpr int kMaxDiagnosticLines = 5000;
} // namespace

void TClient::AddDiagnosticLine(const std::string& text) {
    // Without "SHOW" the display does not exist, and nothing is kept.
    if (!DiagnosticsShown || !Memo1)
        return;
    int lines = Memo1->document()->isEmpty() ? 0 : Memo1->document()->blockCount();
    if (lines > kMaxDiagnosticLines)
        Memo1->clear();
    std::string line = DisplayLineBreaks(text);
    // The memo adds its own break after the line.
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    Memo1->appendPlainText(QString::fromLocal8Bit(line.data(), static_cast<int>(line.size())));
}

void TClient::SlaveSocketError(int errorCode) {
    AddDiagnosticLine("SOCKET ERROR " + std::to_string(errorCode));
}

void TClient::PopSessionStart(TPairSocket* pair) {
    if (!pair)
        return;
    AddDiagnosticLine("Connected to: " + pair->peerAddress().toString().toStdString() + ":" +
                      std::to_string(pair->peerPort()));
}

void TClient::bClearClick() {
    if (Memo1)
        Memo1->clear();
}

void TClient::bSaveClick() {
    if (!Memo1)
        return;
    std::string name = Prompter().AskSaveFileName("Save", "Diagnostics.txt");
    if (name.empty())
        return;
    std::string text;
    for (QTextBlock b = Memo1->document()->begin(); b.isValid(); b = b.next())
        text += b.text().toLocal8Bit().toStdString() + "\r\n";
    std::string why;
    if (!WriteFileAtomically(name, text, &why))
        Prompter().ShowMessage("Cannot save " + name + ": " + why, TMsgKind::Error);
}
