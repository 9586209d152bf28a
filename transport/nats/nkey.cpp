// NKey text forms and the Ed25519 part, through OpenSSL's libcrypto.
#include "transport/nats/nkey.h"

#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>

#include "transport/nats/endpoint.h"

namespace dp_nats {

namespace {

// Converts NKeys between raw bytes and checksummed base32 text, finds a seed in a file, and
// derives public keys or signatures from one through libcrypto. Encoding packs the prefix, appends
// the CRC and then applies base32; decode_seed undoes this and checks it before a raw key reaches
// OpenSSL. Nothing is shared between calls, so no setup order is needed. Intermediate buffers that
// held seed material are wiped once they have served.
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr size_t kRawKeySize = 32;
constexpr size_t kSeedBytes = 2 + kRawKeySize + 2;  // two prefix bytes, key, CRC
constexpr size_t kSeedTextLength = 58;              // base32 of 36 bytes

int base32_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

// explicit_bzero, unlike a plain memset, is not optimised away when the buffer is never read
// again.
void wipe_bytes(void *data, size_t length) { explicit_bzero(data, length); }

// Takes its own copy because it extends the bytes and then wipes them: raw may hold a seed.
std::string encode_with_crc(std::string raw) {
    const uint16_t crc = nkey_crc16(reinterpret_cast<const uint8_t *>(raw.data()), raw.size());
    // Low byte first; decode_seed reassembles the CRC in the same order.
    raw.push_back(static_cast<char>(crc & 0xFF));
    raw.push_back(static_cast<char>(crc >> 8));
    std::string text = base32_encode(reinterpret_cast<const uint8_t *>(raw.data()), raw.size());
    wipe_string(&raw);
    return text;
}

// The raw 32-byte seed of a text seed; false unless prefix and CRC check out.
bool decode_seed(const char *seed, size_t seed_length, uint8_t raw[kRawKeySize]) {
    std::string bytes;
    const bool decoded = base32_decode(seed, seed_length, &bytes);
    // The mask ignores the low three bits, which carry the top of the public key's prefix. The
    // size test comes first, so the indexing below stays within 36 bytes.
    bool ok = decoded && bytes.size() == kSeedBytes &&
              (static_cast<uint8_t>(bytes[0]) & 0xF8) == kNkeyPrefixSeed;
    if (ok) {
        const uint8_t *data = reinterpret_cast<const uint8_t *>(bytes.data());
        const uint16_t crc = static_cast<uint16_t>(data[kSeedBytes - 2] | data[kSeedBytes - 1] << 8);
        ok = crc == nkey_crc16(data, kSeedBytes - 2);
        if (ok) memcpy(raw, data + 2, kRawKeySize);
    }
    wipe_string(&bytes);
    return ok;
}

// Checks neither CRC nor seed prefix, and its failure value 0 equals the account prefix, so call
// it only on a seed decode_seed has accepted.
uint8_t seed_public_prefix(const char *seed, size_t seed_length) {
    std::string bytes;
    uint8_t prefix = 0;
    if (base32_decode(seed, seed_length, &bytes) && bytes.size() >= 2) {
        const uint8_t b0 = static_cast<uint8_t>(bytes[0]);
        const uint8_t b1 = static_cast<uint8_t>(bytes[1]);
        // For a user seed b0 is 0x95 and b1 is 0: 5 << 5 gives 0xA0, the user prefix.
        prefix = static_cast<uint8_t>(((b0 & 0x07) << 5) | ((b1 & 0xF8) >> 3));
    }
    wipe_string(&bytes);
    return prefix;
}

// The caller frees the returned key; null means OpenSSL refused it.
EVP_PKEY *private_key(const uint8_t raw[kRawKeySize]) {
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw, kRawKeySize);
}

}  // namespace

uint16_t nkey_crc16(const uint8_t *data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            // Bits leave from the top: the single byte 0x01 shifts up to 0x8000, and the eighth
            // step yields 0x1021.
            crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                      : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

std::string base32_encode(const uint8_t *data, size_t length) {
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (size_t i = 0; i < length; ++i) {
        buffer = (buffer << 8) | data[i];
        bits += 8;
        while (bits >= 5) {
            out.push_back(kBase32Alphabet[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    // Left-over bits are padded with zeros on the right: 0xFF gives 31, then 111 becomes 11100, so
    // the text is "74".
    if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 31]);
    buffer = 0;
    return out;
}

// Strict: lower case, '=' and whitespace all fail, so callers pass the bare key text. Empty text
// succeeds with empty output.
bool base32_decode(const char *text, size_t length, std::string *out) {
    out->clear();
    uint32_t buffer = 0;
    int bits = 0;
    for (size_t i = 0; i < length; ++i) {
        const int value = base32_value(text[i]);
        if (value < 0) {
            wipe_string(out);
            return false;
        }
        buffer = (buffer << 5) | static_cast<uint32_t>(value);
        bits += 5;
        if (bits >= 8) {
            // Fewer than eight bits left at the end are dropped; a 58-character seed carries 290
            // bits, two more than its 36 bytes.
            out->push_back(static_cast<char>((buffer >> (bits - 8)) & 0xFF));
            bits -= 8;
        }
    }
    buffer = 0;
    return true;
}

std::string nkey_encode_public(uint8_t prefix, const uint8_t raw[32]) {
    std::string bytes(1, static_cast<char>(prefix));
    bytes.append(reinterpret_cast<const char *>(raw), kRawKeySize);
    return encode_with_crc(std::move(bytes));
}

std::string nkey_encode_seed(uint8_t prefix, const uint8_t raw[32]) {
    std::string bytes;
    // The kind's prefix is split across two bytes so that the second letter shows it: user 0xA0
    // gives 0x95 0x00, which reads "SU".
    bytes.push_back(static_cast<char>(kNkeyPrefixSeed | (prefix >> 5)));
    bytes.push_back(static_cast<char>((prefix & 31) << 3));
    bytes.append(reinterpret_cast<const char *>(raw), kRawKeySize);
    return encode_with_crc(std::move(bytes));
}

bool nkey_public_from_seed(const char *seed, size_t seed_length, std::string *public_key) {
    public_key->clear();
    uint8_t raw[kRawKeySize];
    if (!decode_seed(seed, seed_length, raw)) return false;
    EVP_PKEY *key = private_key(raw);
    wipe_bytes(raw, sizeof raw);
    if (key == nullptr) return false;
    uint8_t public_raw[kRawKeySize];
    size_t public_length = sizeof public_raw;
    const bool ok = EVP_PKEY_get_raw_public_key(key, public_raw, &public_length) == 1 &&
                    public_length == kRawKeySize;
    EVP_PKEY_free(key);
    // The seed was validated above, so its prefix can be read without further checks.
    if (ok) *public_key = nkey_encode_public(seed_public_prefix(seed, seed_length), public_raw);
    return ok;
}

bool nkey_sign(const std::string &seed, const void *data, size_t length, uint8_t signature[64]) {
    uint8_t raw[kRawKeySize];
    if (!decode_seed(seed.data(), seed.size(), raw)) return false;
    EVP_PKEY *key = private_key(raw);
    wipe_bytes(raw, sizeof raw);
    if (key == nullptr) return false;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    size_t signature_length = 64;
    // Ed25519 hashes internally, so no digest is named and the message is signed in one call.
    // signature_length goes in as the buffer's size and comes back as the bytes written.
    const bool ok = md != nullptr && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestSign(md, signature, &signature_length,
                                   static_cast<const unsigned char *>(data), length) == 1 &&
                    signature_length == 64;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    return ok;
}

bool nkey_read_seed_file(const char *path, std::string *seed) {
    seed->clear();
    // The "e" keeps the descriptor from being inherited across exec.
    FILE *file = fopen(path, "re");
    if (file == nullptr) return false;
    // Reserved once, so that no growth leaves a copy of the seed behind in
    // freed memory; seed and credentials files are far smaller.
    constexpr size_t kMaxFileBytes = 64 * 1024;
    std::string text;
    text.reserve(kMaxFileBytes);
    char chunk[512];
    size_t got = 0;
    // Stops before a chunk could exceed the reservation; text beyond 64 KiB is not searched.
    while (text.size() + sizeof chunk <= kMaxFileBytes &&
           (got = fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, got);
    }
    wipe_bytes(chunk, sizeof chunk);
    fclose(file);
    for (size_t i = 0; i + kSeedTextLength <= text.size(); ++i) {
        // A seed must start its base32 run, so an 'S' inside a longer key or word is passed over.
        if (text[i] != 'S' || (i > 0 && base32_value(text[i - 1]) >= 0)) continue;
        size_t run = 0;
        while (i + run < text.size() && base32_value(text[i + run]) >= 0) ++run;
        // Only an exact run counts: the "SEED" of a header line has length 4 and is skipped. The
        // CRC is not checked here.
        if (run == kSeedTextLength) {
            seed->assign(text, i, kSeedTextLength);
            break;
        }
    }
    wipe_string(&text);
    return !seed->empty();
}

}  // namespace dp_nats
