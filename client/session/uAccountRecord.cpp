/*
 * Resolves the account's CA file name against the program folder.
 */
#include "client/session/uAccountRecord.h"

#include "platform/AppFolder.h"

std::string TAccountRecord::CaFilePath(const std::string& appFolder) const {
    return PathInFolder(appFolder, CaFile);
}
