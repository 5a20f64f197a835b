#pragma once
#include "platform/Prompter.h"

// Message boxes and questions as Qt dialogs: modal, on top, with the
// program's title unless a caption is given.
class TQtPrompter : public TPrompter {
public:
    explicit TQtPrompter(std::string title) : Title_(std::move(title)) {}

protected:
    void DoShowMessage(const std::string& text, TMsgKind kind, const std::string& caption) override;
    TButton DoAsk(const std::string& text, const std::vector<TButton>& buttons,
                  TButton defaultButton, TMsgKind kind, const std::string& caption) override;
    std::string DoAskSaveFileName(const std::string& caption,
                                  const std::string& suggestedName) override;

private:
    std::string Title_;
};

// Installs the prompter a desktop program should use: the Qt one, or the
// non-interactive one when nobody can see a box. Also routes Beep() to the
// desktop. Call once after the QApplication exists.
void InstallDesktopPrompter(const std::string& title);
