#pragma once
// The uninstall questions: complete or partial, and for a complete
// uninstall the questionnaire whose answers go to the product's web site
// in the query of an address opened in the user's browser.

#include <string>
#include <vector>

class TPrompter;

enum class TUninstallKind { ukComplete, ukPartial, ukAbandon };

// The question box: Yes complete, No partial, anything else abandon. When
// nobody can be asked, the answer is abandon.
TUninstallKind AskUninstallKind(TPrompter& prompter);
std::string UninstallKindQuestion();

// The entries of the two choices, by index.
const std::vector<std::string>& UninstallReasons();
const std::vector<std::string>& HowLongUsedChoices();
// The letter at the top of the questionnaire.
std::string QuestionnaireLetter();

// A query value as the web forms of the time encoded it: ASCII letters,
// digits and ! $ ' ( ) * - . _ @ stay; a blank becomes "+"; every other
// byte becomes "%" and two upper-case hex digits.
std::string EncodeQueryValue(const std::string& text);

// "?R=<reason>&T=<how long>&E=<address>&C=<comment>"; -1 for no choice.
// Line breaks of the comment are sent as CR LF.
std::string BuildQuestionnaireQuery(int reason, int howLong, const std::string& email,
                                    const std::string& comment);
// The full address the answers are sent to.
std::string QuestionnaireAddress(const std::string& query);

// The retry box shown when the browser cannot be opened.
inline constexpr char kConnectRetryText[] =
    "Please connect to internet then click OK.\r\nOr click Cancel to skip sending.";
