#pragma once
// Every file the updater fetches comes with a detached Ed25519 signature
// (the 64 raw bytes of libsodium's crypto_sign_detached, in File + ".sig").
// Nothing fetched is used until its signature checks out against the
// update key.

#include <array>
#include <cstdint>
#include <string>

using TUpdateKey = std::array<uint8_t, 32>;

// 64 hexadecimal digits (either case) into a key. False for anything else.
bool ParseUpdateKey(const std::string& hex, TUpdateKey& key);
std::string UpdateKeyHex(const TUpdateKey& key);

// The public key the program is built with (the release key).
TUpdateKey BuiltInUpdateKey();

// True when signature is a valid detached signature of data under key.
bool VerifySignature(const std::string& data, const std::string& signature, const TUpdateKey& key);
