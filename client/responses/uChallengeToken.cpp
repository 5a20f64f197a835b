/*
 * Derives and checks the challenge tokens with libsodium. Token computes crypto_auth over a fixed
 * prefix, the account number and the trimmed, lower-cased address, then keeps the first 60 bits as
 * 12 base32 characters. TokenFor uses only the first secret, while Answers tries every secret
 * held, so replies to challenges made with an older secret still match. ToHex and FromHex carry a
 * secret to and from its stored text.
 */
#include "client/responses/uChallengeToken.h"

#include "platform/AsciiText.h"
#include "shared/uRZUtil.h"

#include <sodium.h>
#include <stdexcept>

namespace {

constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

bool ContainsNoCase(const std::string& text, const std::string& part) {
    return UpperCaseAscii(text).find(UpperCaseAscii(part)) != std::string::npos;
}

} // namespace

// Throws when libsodium cannot be initialised, so a key object always has a usable library behind
// it.
TChallengeKey::TChallengeKey(std::vector<TSecret> secrets) : Secrets_(std::move(secrets)) {
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium cannot be used");
}

std::string TChallengeKey::Token(const TSecret& secret, int account, const std::string& address) {
    const std::string message =
        "corvessa challenge\n" + std::to_string(account) + "\n" + LowerCaseAscii(TrimText(address));
    unsigned char mac[crypto_auth_BYTES];
    crypto_auth(mac, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                secret.data());
    // The first 60 bits, five at a time.
    std::string token;
    unsigned bits = 0;
    int have = 0;
    // Each MAC byte adds 8 bits and each character takes 5: after byte 0 one character leaves 3
    // bits, and after byte 1 (11 bits) two more leave 1. Eight bytes (64 bits) fill the 12
    // characters. Only the low `have` bits are still unused, so bits shifted off the top of `bits`
    // do not matter.
    for (size_t i = 0; token.size() < kTokenLength; ++i) {
        bits = (bits << 8) | mac[i];
        have += 8;
        while (have >= 5 && token.size() < kTokenLength) {
            have -= 5;
            token += kBase32[(bits >> have) & 31];
        }
    }
    return token;
}

std::string TChallengeKey::TokenFor(int account, const std::string& address) const {
    return Secrets_.empty() ? std::string() : Token(Secrets_.front(), account, address);
}

bool TChallengeKey::Answers(int account, const std::string& address, const std::string& subject,
                            const std::string& messageIds) const {
    // Every secret is tried in turn; a match with any of them counts as an answer.
    for (const TSecret& secret : Secrets_) {
        const std::string token = Token(secret, account, address);
        if (ContainsNoCase(subject, "[#" + token + "]") ||
            ContainsNoCase(messageIds, "<" + token + "."))
            return true;
    }
    return false;
}

TChallengeKey::TSecret TChallengeKey::NewSecret() {
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium cannot be used");
    TSecret secret;
    crypto_auth_keygen(secret.data());
    return secret;
}

std::string TChallengeKey::ToHex(const TSecret& secret) {
    char hex[kSecretBytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, secret.data(), secret.size());
    return hex;
}

bool TChallengeKey::FromHex(const std::string& text, TSecret& secret) {
    // Only exactly 64 characters get through. With no characters to ignore, sodium_hex2bin fails
    // on anything but hex digits, and the length check requires all 32 bytes to be filled.
    if (text.size() != kSecretBytes * 2)
        return false;
    size_t length = 0;
    return sodium_hex2bin(secret.data(), secret.size(), text.data(), text.size(), nullptr, &length,
                          nullptr) == 0 &&
           length == kSecretBytes;
}
