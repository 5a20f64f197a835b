#pragma once
// What the programs' screenshot tools share: the output folder from the
// command line, a throw-away program folder (with its own runtime, desktop
// configuration and Wine folders, so a copy of the programs the user runs
// is neither disturbed nor in the way), and pictures of windows saved as
// PNG files.

#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <string>

class QPixmap;
class QWidget;

class TScreenshotSession {
public:
    // The output folder is argv[1] ("screenshots" when none is given).
    TScreenshotSession(int argc, char** argv);

    // False when the output folder cannot be made (said on standard error).
    bool Ready() const { return Ready_; }
    // The throw-away program folder.
    const QString& Home() const { return Home_; }
    // Writes a file of the program folder.
    void WriteFile(const QString& name, const std::string& text) const;

    // Lets the window settle, then saves it as <name>.png. False (said on
    // standard error) when the picture cannot be written.
    bool Save(QWidget& widget, const char* name) const;
    bool SavePixmap(const QPixmap& pixmap, const char* name) const;
    // The whole primary screen.
    bool SaveScreen(const char* name) const;

private:
    QDir Out_;
    bool Ready_ = false;
    QTemporaryDir Temp_;
    QString Home_;
};
