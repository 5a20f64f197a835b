#pragma once
// The token that closes the challenge loop. A challenge carries a token in
// its Message-ID and at the end of its subject; any mail program's reply
// carries it back (In-Reply-To, References, "Re: ..."), and only the real
// sender could have read it. The token is derived, not stored: an HMAC
// (HMAC-SHA-512-256, libsodium's crypto_auth) over the account's serial
// and the sender's address with a secret of the installation, shortened to
// 12 characters of base32 (60 bits).

#include <array>
#include <string>
#include <vector>

class TChallengeKey {
public:
    static constexpr std::size_t kSecretBytes = 32;
    static constexpr std::size_t kTokenLength = 12;
    using TSecret = std::array<unsigned char, kSecretBytes>;

    // secrets: the one new challenges are made with first; the others (a
    // secret kept elsewhere earlier) still recognise the answers to
    // challenges made with them. Without any secret there are no tokens.
    explicit TChallengeKey(std::vector<TSecret> secrets = {});

    bool Empty() const { return Secrets_.empty(); }
    // The token of account's challenges to address (trimmed, letter case
    // ignored); empty without a secret.
    std::string TokenFor(int account, const std::string& address) const;
    // Does a reply from address to account quote the token of its
    // challenge: "[#TOKEN]" in subject, or "<TOKEN." in messageIds (the
    // In-Reply-To and References headers)? Letter case is ignored.
    bool Answers(int account, const std::string& address, const std::string& subject,
                 const std::string& messageIds) const;

    // A fresh random secret.
    static TSecret NewSecret();
    // The secret as 64 hexadecimal digits, and back (false for anything
    // else).
    static std::string ToHex(const TSecret& secret);
    static bool FromHex(const std::string& text, TSecret& secret);

private:
    static std::string Token(const TSecret& secret, int account, const std::string& address);
    std::vector<TSecret> Secrets_;
};
