#pragma once
// What the mail-program adapters share: the three actions an account
// undergoes and the host name the mail program is pointed at.

#include <string>

class TInstallerContext;

enum class TAdapterAction {
    aaInstall,   // point the mail program at the client, keep the provider's values
    aaUninstall, // put the provider's values back
    aaVerify,    // does the mail program still point at the client?
};

inline constexpr char kLocalHost[] = "LOCALHOST";

// The part of an account's display name after its first colon, trimmed:
// the mail program's own name of the account.
std::string NameAfterColon(const std::string& accountName);
// The part before the first colon, not trimmed.
std::string NameBeforeColon(const std::string& accountName);
