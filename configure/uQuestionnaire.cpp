/*
 * Supplies the texts and choices of the uninstall dialogs and turns the questionnaire's answers
 * into the address opened in the browser. AskUninstallKind maps the three-button question to a
 * kind; BuildQuestionnaireQuery encodes the answers with EncodeQueryValue, and
 * QuestionnaireAddress puts the query after the product site's answers path.
 */
#include "configure/uQuestionnaire.h"

#include "platform/Prompter.h"
#include "shared/uProductSite.h"

#include <cstdio>
#include <cstring>

std::string UninstallKindQuestion() {
    return "COMPLETE (OR PARTIAL) UNINSTALL? \r\n\r\n"
           "Answer YES if you want to completely uninstall Corvessa and you don't intend to use "
           "it any more on this computer.\r\n\r\n"
           "Answer NO if you intend to continue using Corvessa in the future.\r\n\r\n"
           "CANCEL if you want to abandon the uninstall for now.";
}

TUninstallKind AskUninstallKind(TPrompter& prompter) {
    // Cancel is the default: an uninstall that nobody confirmed deletes
    // nothing.
    TButton answer = prompter.Ask(UninstallKindQuestion(),
                                  {TButton::Yes, TButton::No, TButton::Cancel}, TButton::Cancel);
    // Any answer other than Yes or No, Cancel included, abandons.
    if (answer == TButton::Yes)
        return TUninstallKind::ukComplete;
    if (answer == TButton::No)
        return TUninstallKind::ukPartial;
    return TUninstallKind::ukAbandon;
}

const std::vector<std::string>& UninstallReasons() {
    // Built once on the first call; callers choose entries by index, so the order of the entries
    // matters.
    static const std::vector<std::string> reasons = {
        "Other",
        "installation problems",
        "did not work with my email software program",
        "did not work with my anti-virus software",
        "I just didn't like the way it worked",
        "Too expensive",
        "It wasn't what I expected",
        "Too complex. I didn't understand it.",
        "Another anti-spam program meets my needs better than this",
        "See my explanation below",
    };
    return reasons;
}

const std::vector<std::string>& HowLongUsedChoices() {
    static const std::vector<std::string> choices = {"1 day or less", "2-5 days", "6-10 days",
                                                     "over 10 days"};
    return choices;
}

std::string QuestionnaireLetter() {
    return "    Thank you for taking time to evaluate Corvessa.  I'm sorry it didn't meet your "
           "needs.\r\n"
           "    To help me improve the product I would very much appreciate your answers to the "
           "4 questions below before you finish the uninstall process.\r\n"
           "    If you would like to tell me more, please write to feedback@corvessa.example. "
           "Every message is read.\r\n"
           "Sincerely,\r\n"
           "    The Corvessa developer";
}

std::string EncodeQueryValue(const std::string& text) {
    std::string out;
    // Taken as unsigned char so bytes of 128 and up are encoded as %XX instead of going negative.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            (c != 0 && std::strchr("!$'()*-._@", c))) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            char buf[4];
            // "a b&c" becomes a+b%26c; the UTF-8 bytes C3 A9 of "é" become %C3%A9. Four chars hold
            // "%XX" and the terminator.
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string BuildQuestionnaireQuery(int reason, int howLong, const std::string& email,
                                    const std::string& comment) {
    // The memo of the time gave CR LF line ends; the site expects them.
    std::string crlf;
    // A CR goes only before a LF that has none: "a\nb" becomes "a\r\nb", "a\r\nb" stays, and a
    // lone CR stays as it is.
    for (size_t i = 0; i < comment.size(); ++i) {
        if (comment[i] == '\n' && (i == 0 || comment[i - 1] != '\r'))
            crlf += '\r';
        crlf += comment[i];
    }
    return "?R=" + std::to_string(reason) + "&T=" + std::to_string(howLong) +
           "&E=" + EncodeQueryValue(email) + "&C=" + EncodeQueryValue(crlf);
}

std::string QuestionnaireAddress(const std::string& query) {
    return std::string(kProductSite) + "/executables/answers.exe/exit" + query;
}
