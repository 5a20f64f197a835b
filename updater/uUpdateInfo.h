#pragma once
// What the updater decides without a window: which update files the header
// block of "Information.rtf" asks for, which file names it accepts, what an
// update file becomes once installed, and the settings file "Updater.ini".

#include "platform/Exceptions.h"

#include <QLocale>
#include <string>
#include <vector>

// A failure of the check that the user is told about as it stands.
class EUpdateError : public ECorvessa {
public:
    using ECorvessa::ECorvessa;
    const char* ClassName() const noexcept override { return "EUpdateError"; }
};

// --- Information.rtf ---

// What the header block asks of one installed program.
struct TUpdatePlan {
    std::vector<std::string> Files; // to fetch and install, in order
    std::string LastVersion;        // version of the last line naming the program
};

// Walks the lines up to the first empty one; each is "Program;Version;File",
// fields trimmed, File the whole rest. A line whose program matches
// programName (letter case ignored) and whose version differs from
// installedVersion (letter case ignored; any difference counts) adds its
// File.
TUpdatePlan PlanUpdate(const std::vector<std::string>& lines, const std::string& programName,
                       const std::string& installedVersion);

// Leaves only the news: when there is more than one line, removes the lines
// up to and including the first empty one. Raises EUpdateError when there
// is no empty line.
void RemoveHeaderBlock(std::vector<std::string>& lines);

// True for a name the site may give an update file: a plain file name in
// the program folder. Refused: "/" or "\", "..", a leading ".", control
// characters, and settings files (".ini").
bool IsPlainFileName(const std::string& name);

// --- installing ---

enum class TInstallKind {
    ikPlain,        // stays as downloaded
    ikInstaller,    // "X.eee": becomes the program "X" and is run
    ikOwnProgram,   // "CorvessaClient.eee", "Configure.eee": replaces that program
    ikUpdaterItself // "UpdateCorvessa.eee": the client puts it in place at its next start
};

struct TInstallStep {
    TInstallKind Kind = TInstallKind::ikPlain;
    std::string Program; // "X" of "X.eee"
};

TInstallStep PlanInstall(const std::string& file);

// "X.eee" in folder becomes the program "X" (an old "X" is removed; mode
// 0755). False when the rename fails.
bool PutProgramInPlace(const std::string& folder, const std::string& program);

// --- Updater.ini ---

// "Last Checked" is written in the system's short date format, with the
// year in four digits so that the day reads back the same in every locale.
// 0 (never) is written as an empty value.
std::string FormatSettingsDate(int dayNumber, const QLocale& locale);
// Reads what FormatSettingsDate wrote, also a short date with a two-digit
// year (taken in the century nearest to today) and ISO dates. 0 when the
// text is empty or no date.
int ParseSettingsDate(const std::string& text, const QLocale& locale, int today);

struct TUpdaterSettings {
    int LastChecked = 0;
    std::string LastVersion;
    std::string LastProgram;
    int VisibleUpdate = 0;
    int AutoUpdateDays = 7;
    // Set by whoever runs a private update site (and by tests); never
    // written by the program.
    std::string UpdateSite;
    std::string UpdateKey; // 64 hexadecimal digits; empty: the built-in key

    void Load(const std::string& fileName, const QLocale& locale, int today,
              const std::string& programName);
    void Save(const std::string& fileName, const QLocale& locale) const;
};
