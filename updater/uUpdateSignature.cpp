/*
 * Converts the 32-byte update public key to and from hexadecimal and checks detached signatures of
 * fetched files with libsodium. The built-in key comes from the CORVESSA_UPDATE_KEY macro, which
 * the build must define.
 */
#include "updater/uUpdateSignature.h"

#include "platform/AsciiText.h"

#include <sodium.h>

#ifndef CORVESSA_UPDATE_KEY
#error "CORVESSA_UPDATE_KEY (64 hexadecimal digits) is set by the build"
#endif

bool ParseUpdateKey(const std::string& hex, TUpdateKey& key) {
    if (hex.size() != 2 * key.size())
        return false;
    // The key is written only after every digit has parsed, so a failed parse leaves it as it was.
    TUpdateKey parsed{};
    for (size_t i = 0; i < parsed.size(); ++i) {
        int high = HexDigitValue(hex[2 * i]), low = HexDigitValue(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        parsed[i] = static_cast<uint8_t>(high * 16 + low);
    }
    key = parsed;
    return true;
}

std::string UpdateKeyHex(const TUpdateKey& key) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : key) {
        // Lower-case digits, high nibble first, so the byte 0x3F gives 3f.
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

TUpdateKey BuiltInUpdateKey() {
    TUpdateKey key{};
    ParseUpdateKey(CORVESSA_UPDATE_KEY, key);
    return key;
}

bool VerifySignature(const std::string& data, const std::string& signature, const TUpdateKey& key) {
    // sodium_init must succeed before libsodium is used. A signature whose length is not
    // crypto_sign_BYTES fails before any verification.
    if (sodium_init() < 0 || signature.size() != crypto_sign_BYTES)
        return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                       reinterpret_cast<const unsigned char*>(data.data()),
                                       data.size(), key.data()) == 0;
}
