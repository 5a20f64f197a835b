#pragma once
// The mailbox of the POP3 filter's tests: four messages, of which the
// senders of 2 and 4 are on the whitelist, so the good-mail view shows
// those two and the bad-mail view the other two.
#include "tests/support/FakeProvider.h"

#include <string>
#include <vector>

inline std::string TestMessage(const std::string& from, const std::string& subject) {
    return "From: " + from + "\r\nSubject: " + subject + "\r\n\r\nbody of " + subject + "\r\n";
}

inline const std::vector<TFakeMessage> kFourMessages = {
    {TestMessage("Ann <a@x.test>", "one"), "u1"},
    {TestMessage("w1@x.test", "two"), "u2"},
    {TestMessage("c@x.test", "three"), "u3"},
    {TestMessage("W2 <W2@x.test>", "four"), "u4"},
};

// The whitelist's entries for it (lower case, as the whitelist keeps them).
inline const std::vector<std::string> kFourMessagesWhitelist = {"w1@x.test", "w2@x.test"};

// The size of message n (1..4) as the provider lists it.
inline std::string FourMessagesSize(int n) {
    return std::to_string(kFourMessages[static_cast<size_t>(n) - 1].Text.size());
}
