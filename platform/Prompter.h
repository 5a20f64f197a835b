#pragma once
#include <deque>
#include <string>
#include <vector>

// Every message box and question of the programs goes through a prompter,
// so tests can read the texts and script the answers, and a program that
// nobody can see never hangs on a box.
enum class TMsgKind { Information, Warning, Error, Confirmation };

// Values as the Windows dialog results, since callers compare them.
enum class TButton { None = 0, Ok = 1, Cancel = 2, Yes = 6, No = 7 };

class TPrompter {
public:
    virtual ~TPrompter() = default;
    void ShowMessage(const std::string& text, TMsgKind kind = TMsgKind::Information,
                     const std::string& caption = "") {
        DoShowMessage(text, kind, caption);
    }
    // Asks a question with the given buttons; the default button is the one
    // Enter chooses (and the answer when nobody can be asked).
    TButton Ask(const std::string& text, const std::vector<TButton>& buttons, TButton defaultButton,
                TMsgKind kind = TMsgKind::Confirmation, const std::string& caption = "") {
        return DoAsk(text, buttons, defaultButton, kind, caption);
    }
    // A file name to save to, or empty when the user cancels.
    std::string AskSaveFileName(const std::string& caption, const std::string& suggestedName = "") {
        return DoAskSaveFileName(caption, suggestedName);
    }

protected:
    virtual void DoShowMessage(const std::string& text, TMsgKind kind,
                               const std::string& caption) = 0;
    virtual TButton DoAsk(const std::string& text, const std::vector<TButton>& buttons,
                          TButton defaultButton, TMsgKind kind, const std::string& caption) = 0;
    virtual std::string DoAskSaveFileName(const std::string& caption,
                                          const std::string& suggestedName) = 0;
};

// No one to ask: a message goes to standard error and the error log, a
// question takes its default button, a file name is refused.
class TNonInteractivePrompter : public TPrompter {
public:
protected:
    void DoShowMessage(const std::string& text, TMsgKind kind, const std::string& caption) override;
    TButton DoAsk(const std::string& text, const std::vector<TButton>& buttons,
                  TButton defaultButton, TMsgKind kind, const std::string& caption) override;
    std::string DoAskSaveFileName(const std::string& caption,
                                  const std::string& suggestedName) override;
};

// For tests: records what was shown and answers from a script.
class TScriptedPrompter : public TPrompter {
public:
    struct Shown {
        std::string text;
        std::string caption;
        TMsgKind kind;
        bool question;
    };

protected:
    void DoShowMessage(const std::string& text, TMsgKind kind, const std::string& caption) override;
    TButton DoAsk(const std::string& text, const std::vector<TButton>& buttons,
                  TButton defaultButton, TMsgKind kind, const std::string& caption) override;
    std::string DoAskSaveFileName(const std::string& caption,
                                  const std::string& suggestedName) override;

public:
    // The next questions get these answers in order; then the default.
    void QueueAnswer(TButton answer) { Answers.push_back(answer); }
    void QueueFileName(const std::string& name) { FileNames.push_back(name); }

    std::vector<Shown> History;
    std::deque<TButton> Answers;
    std::deque<std::string> FileNames;

    std::string LastText() const { return History.empty() ? std::string() : History.back().text; }
};

// True when no one can be asked: CORVESSA_NONINTERACTIVE=1, or no display.
bool IsNonInteractive();

// What a box that nobody can see leaves behind: "<caption>: <text>" (the
// text alone when there is no caption) on standard error and in the error
// log. For a question, answer names the button taken in its place, and the
// line ends "[answered <answer> without asking]".
void NoteUnseenBox(const std::string& caption, const std::string& text,
                   const std::string& answer = "");

// The program-wide prompter. Programs install theirs at start; until then
// (and for programs without a user interface) it is non-interactive.
TPrompter& AppPrompter();
void SetAppPrompter(TPrompter* prompter);
