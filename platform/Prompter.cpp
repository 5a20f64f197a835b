/*
 * Carries out the prompters and the program-wide choice between them. The non-interactive prompter
 * turns each box into one line on standard error and in the error log, and takes the default for
 * questions. The scripted prompter records every box in History and answers from its queues.
 * AppPrompter gives the installed prompter, or a static non-interactive one while none is
 * installed.
 */
#include "platform/Prompter.h"

#include "platform/ErrorLog.h"

#include <cstdlib>
#include <iostream>

namespace {

// A function-local static, so it is null on first use whatever the order of static start-up.
TPrompter*& Installed() {
    static TPrompter* p = nullptr;
    return p;
}

const char* ButtonName(TButton b) {
    switch (b) {
    case TButton::Ok:
        return "OK";
    case TButton::Cancel:
        return "Cancel";
    case TButton::Yes:
        return "Yes";
    case TButton::No:
        return "No";
    // Covers TButton::None, logged as "none".
    default:
        return "none";
    }
}

} // namespace

void NoteUnseenBox(const std::string& caption, const std::string& text, const std::string& answer) {
    // Caption "Update" and text "Done" give "Update: Done".
    std::string line = caption.empty() ? text : caption + ": " + text;
    if (!answer.empty())
        line += " [answered " + answer + " without asking]";
    std::cerr << line << std::endl;
    WriteErrorLog(line);
}

void TNonInteractivePrompter::DoShowMessage(const std::string& text, TMsgKind,
                                            const std::string& caption) {
    NoteUnseenBox(caption, text);
}

TButton TNonInteractivePrompter::DoAsk(const std::string& text, const std::vector<TButton>&,
                                       TButton defaultButton, TMsgKind,
                                       const std::string& caption) {
    // Default Yes logs "...[answered Yes without asking]" and returns Yes.
    NoteUnseenBox(caption, text, ButtonName(defaultButton));
    return defaultButton;
}

std::string TNonInteractivePrompter::DoAskSaveFileName(const std::string&, const std::string&) {
    return {};
}

void TScriptedPrompter::DoShowMessage(const std::string& text, TMsgKind kind,
                                      const std::string& caption) {
    History.push_back({text, caption, kind, false});
}

TButton TScriptedPrompter::DoAsk(const std::string& text, const std::vector<TButton>&,
                                 TButton defaultButton, TMsgKind kind, const std::string& caption) {
    History.push_back({text, caption, kind, true});
    // Once the script runs out, each question takes its default button.
    if (Answers.empty())
        return defaultButton;
    TButton answer = Answers.front();
    Answers.pop_front();
    return answer;
}

std::string TScriptedPrompter::DoAskSaveFileName(const std::string&, const std::string&) {
    if (FileNames.empty())
        return {};
    std::string name = FileNames.front();
    FileNames.pop_front();
    return name;
}

// Checked in order: explicit flag, then a headless Qt platform, then the display variables.
bool IsNonInteractive() {
    const char* flag = std::getenv("CORVESSA_NONINTERACTIVE");
    if (flag && std::string(flag) == "1")
        return true;
    const char* qpa = std::getenv("QT_QPA_PLATFORM");
    if (qpa && (std::string(qpa) == "offscreen" || std::string(qpa) == "minimal"))
        return true;
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    // A set but empty DISPLAY or WAYLAND_DISPLAY counts as no display.
    return !(x && *x) && !(w && *w);
}

TPrompter& AppPrompter() {
    static TNonInteractivePrompter fallback;
    return Installed() ? *Installed() : fallback;
}

// Stores the pointer only, so the caller keeps it alive; nullptr brings back the fallback.
void SetAppPrompter(TPrompter* prompter) {
    Installed() = prompter;
}
