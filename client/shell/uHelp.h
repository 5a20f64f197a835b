#pragma once
#include <QUrl>
#include <string>

// The help of the client is one HTML page, "CorvessaHelp.html" in the
// program folder, with an anchor "ctx<number>" for each help context:
// 10 the pop-up menu, 60 the Settings tab, 70 the Advanced tab, 150 the
// main window.
extern const char* const HelpFileName;

// The help page at the given context, as a file URL.
QUrl HelpContextUrl(int context);

// Makes sure the program folder holds the help page of this build (it is
// compiled in and written there when missing or outdated), then opens it at
// the context in the desktop's browser. False when the page could not be
// written or nothing opened it.
bool ShowHelpContext(int context);
