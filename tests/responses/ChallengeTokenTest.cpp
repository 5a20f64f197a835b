// The challenges' tokens: derived from the installation's secret, the
// account and the address, and recognised in a reply's subject and ids.
#include "client/responses/uChallengeToken.h"

#include <gtest/gtest.h>

namespace {

TChallengeKey::TSecret Secret(unsigned char first) {
    TChallengeKey::TSecret secret;
    for (size_t i = 0; i < secret.size(); ++i)
        secret[i] = static_cast<unsigned char>(first + i);
    return secret;
}

// Fixed vectors, computed apart from this code (Python's hmac with
// sha512, the first 32 bytes, base32 of the first 60 bits):
// base64.b32encode(hmac.new(key, b"corvessa challenge\n1\nfriend@x.test",
// "sha512").digest()[:8])[:12] with key bytes 1..32.
TEST(ChallengeToken, DerivedFromSecretAccountAndAddress) {
    const TChallengeKey key({Secret(1)});
    EXPECT_EQ(key.TokenFor(1, "friend@x.test"), "MRSZQ7BV654S");
    EXPECT_EQ(key.TokenFor(1, "  Friend@X.TEST "), "MRSZQ7BV654S");
    EXPECT_EQ(key.TokenFor(2, "friend@x.test"), "EVOVRECB4MFR");
    EXPECT_EQ(key.TokenFor(1, "other@x.test"), "C66QE36FNEL4");
    EXPECT_NE(TChallengeKey({Secret(2)}).TokenFor(1, "friend@x.test"), "MRSZQ7BV654S");
    EXPECT_EQ(TChallengeKey().TokenFor(1, "friend@x.test"), "");
}

TEST(ChallengeToken, RecognisedInSubjectOrIdsWithAnyOfTheSecrets) {
    // New challenges use the first secret; an older one still counts.
    const TChallengeKey key({Secret(7), Secret(1)});
    struct TCase {
        std::string Subject, Ids;
        bool Answers;
    };
    const TCase cases[] = {
        {"Re: [Corvessa] hi [#MRSZQ7BV654S]", "", true},
        {"re: [corvessa] hi [#mrszq7bv654s]", "", true},
        {"", " <x@y.test> <MRSZQ7BV654S.0123.corvessa@home.test>", true},
        {"Re: hi MRSZQ7BV654S", "<x@MRSZQ7BV654S.test>", false}, // not in its places
        {"Re: [Corvessa] hi [#EVOVRECB4MFR]", "", false},        // another account's
        {"", "", false},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(key.Answers(1, "friend@x.test", c.Subject, c.Ids), c.Answers)
            << c.Subject << c.Ids;
    EXPECT_FALSE(TChallengeKey().Answers(1, "friend@x.test", cases[0].Subject, ""));
}

TEST(ChallengeToken, SecretsRoundTripAsHexAndAreFresh) {
    const TChallengeKey::TSecret secret = TChallengeKey::NewSecret();
    EXPECT_NE(secret, TChallengeKey::NewSecret());
    TChallengeKey::TSecret back;
    ASSERT_TRUE(TChallengeKey::FromHex(TChallengeKey::ToHex(secret), back));
    EXPECT_EQ(back, secret);
    EXPECT_EQ(TChallengeKey::ToHex(Secret(1)).substr(0, 8), "01020304");
    for (const char* bad : {"", "0102",
                            "zz"
                            "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"})
        EXPECT_FALSE(TChallengeKey::FromHex(bad, back)) << bad;
}

} // namespace
