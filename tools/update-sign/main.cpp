// Signs update files for the update site: each FILE gets FILE.sig beside
// it, the 64-byte detached Ed25519 signature the updater checks. The secret
// key file holds the 32-byte seed as 64 hexadecimal digits; keep it off the
// site and out of the repository.
#include "platform/AtomicFile.h"
#include "updater/uUpdateSignature.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sodium.h>
#include <string>
#include <unistd.h>

namespace {

// Printed on standard error with exit code 2 for any command line that matches no command, and on
// standard output for --help.
const char kUsage[] = "Usage:\n"
                      "  corvessa-update-sign keygen SECRET-KEY-FILE\n"
                      "      makes a new key pair: writes the secret seed (mode 0600) and prints\n"
                      "      the public key for CORVESSA_UPDATE_KEY or \"Update Key\"\n"
                      "  corvessa-update-sign sign SECRET-KEY-FILE FILE...\n"
                      "      writes FILE.sig for each FILE\n"
                      "  corvessa-update-sign verify PUBLIC-KEY FILE...\n"
                      "      checks FILE against FILE.sig\n"
                      "Exit codes: 0 done, 1 a file or key could not be read or written,\n"
                      "2 bad usage, 3 a signature does not verify.\n";

struct TKeyPair {
    unsigned char Public[crypto_sign_PUBLICKEYBYTES];
    unsigned char Secret[crypto_sign_SECRETKEYBYTES];
};

// Trailing newlines, carriage returns and spaces are cut first, so a key file written by KeyGen
// (hex digits plus a newline) or edited by hand still parses; the seed is wiped as soon as the
// pair is derived from it.
bool LoadKeyPair(const std::string& file, TKeyPair& pair) {
    std::string text;
    if (!ReadWholeFile(file, text))
        return false;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    TUpdateKey seed;
    if (!ParseUpdateKey(text, seed))
        return false;
    crypto_sign_seed_keypair(pair.Public, pair.Secret, seed.data());
    sodium_memzero(seed.data(), seed.size());
    return true;
}

// Only the random seed is stored, as hex, because LoadKeyPair derives the same key pair from it
// again on every sign.
int KeyGen(const std::string& file) {
    TUpdateKey seed;
    randombytes_buf(seed.data(), seed.size());
    TKeyPair pair;
    crypto_sign_seed_keypair(pair.Public, pair.Secret, seed.data());
    std::string text = UpdateKeyHex(seed) + "\n";
    sodium_memzero(seed.data(), seed.size());
    // Readable by its owner only, and never over a key that exists.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // A short write or a failed close counts as failure, and the public key is printed only once
    // the seed has been written.
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0 && ::close(fd) != 0)
        ok = false;
    sodium_memzero(text.data(), text.size());
    if (!ok) {
        std::cerr << "cannot write " << file << " (it must not exist yet)\n";
        return 1;
    }
    TUpdateKey pub;
    std::memcpy(pub.data(), pair.Public, pub.size());
    std::cout << UpdateKeyHex(pub) << "\n";
    return 0;
}

// Each file is signed on its own: one that cannot be read, or whose .sig cannot be written, sets
// exit code 1, but the remaining files are still signed.
int Sign(const std::string& keyFile, int count, char** files) {
    TKeyPair pair;
    if (!LoadKeyPair(keyFile, pair)) {
        std::cerr << "cannot read the secret key from " << keyFile << "\n";
        return 1;
    }
    int rc = 0;
    for (int i = 0; i < count; ++i) {
        std::string data;
        unsigned char sig[crypto_sign_BYTES];
        if (!ReadWholeFile(files[i], data)) {
            std::cerr << "cannot read " << files[i] << "\n";
            rc = 1;
            continue;
        }
        // The signature covers the whole file content read into memory; no length is asked for
        // because a detached Ed25519 signature is always crypto_sign_BYTES long.
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                             data.size(), pair.Secret);
        // Published beside the file on the update site: readable by all.
        if (!WriteFileAtomically(std::string(files[i]) + ".sig",
                                 std::string(reinterpret_cast<char*>(sig), sizeof sig), nullptr,
                                 0644)) {
            std::cerr << "cannot write " << files[i] << ".sig\n";
            rc = 1;
        }
    }
    sodium_memzero(pair.Secret, sizeof pair.Secret);
    return rc;
}

// A public key that does not parse is a usage error (2), and no file is checked.
int Verify(const std::string& keyHex, int count, char** files) {
    TUpdateKey key;
    if (!ParseUpdateKey(keyHex, key)) {
        std::cerr << "the public key must be 64 hexadecimal digits\n";
        return 2;
    }
    int rc = 0;
    for (int i = 0; i < count; ++i) {
        std::string data, sig;
        if (!ReadWholeFile(files[i], data) || !ReadWholeFile(std::string(files[i]) + ".sig", sig)) {
            std::cerr << "cannot read " << files[i] << " or its .sig\n";
            // A bad signature (3) outranks an unreadable file (1): a read failure keeps an earlier
            // 3, while a later bad signature replaces an earlier 1, so an unreadable file and a
            // bad one give 3 in either order.
            rc = rc ? rc : 1;
            continue;
        }
        bool good = VerifySignature(data, sig, key);
        std::cout << files[i] << (good ? ": good signature\n" : ": BAD SIGNATURE\n");
        if (!good)
            rc = 3;
    }
    return rc;
}

} // namespace

int main(int argc, char** argv) {
    // sodium_init returns -1 only on failure (1 means already started), and it must run before the
    // random and signing calls below.
    if (sodium_init() < 0) {
        std::cerr << "libsodium cannot start\n";
        return 1;
    }
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h") {
        std::cout << kUsage;
        return 0;
    }
    // argc counts the program name: keygen takes exactly one more argument, while sign and verify
    // need a key and at least one file, which is why the files start at argv + 3.
    if (command == "keygen" && argc == 3)
        return KeyGen(argv[2]);
    if (command == "sign" && argc >= 4)
        return Sign(argv[2], argc - 3, argv + 3);
    if (command == "verify" && argc >= 4)
        return Verify(argv[2], argc - 3, argv + 3);
    std::cerr << kUsage;
    return 2;
}
