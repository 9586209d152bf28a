// NKeys: Ed25519 keys in NATS's text form (a prefix byte, the raw key and a
// CRC16, base32 without padding). The client needs the public key next to a
// seed file, and derives nothing itself. Internal: not installed.
#ifndef VANTREL_STREAM_NKEY_H
#define VANTREL_STREAM_NKEY_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace dp_nats {

// Prefix bytes of the key kinds (the first letter of the text form).
constexpr uint8_t kNkeyPrefixSeed = 18 << 3;      // 'S'
constexpr uint8_t kNkeyPrefixOperator = 14 << 3;  // 'O'
constexpr uint8_t kNkeyPrefixAccount = 0;         // 'A'
constexpr uint8_t kNkeyPrefixUser = 20 << 3;      // 'U'

// The public key of a seed in text form ("SU..." gives "U..."). False, with
// *public_key empty, for anything that is no valid seed.
bool nkey_public_from_seed(const char *seed, size_t seed_length, std::string *public_key);

// The first seed ("S" followed by base32 characters, 58 in all) in a file's
// text, as a seed file or a credentials file holds it. False when there is
// none or the file cannot be read. The caller wipes *seed.
bool nkey_read_seed_file(const char *path, std::string *seed);

// Text forms of a raw 32-byte key, and signing, for code that makes keys
// (the tests' operator, accounts and users).
std::string nkey_encode_public(uint8_t prefix, const uint8_t raw[32]);
std::string nkey_encode_seed(uint8_t prefix, const uint8_t raw[32]);
// Ed25519 signature (64 bytes) of data with a text seed; false on failure.
bool nkey_sign(const std::string &seed, const void *data, size_t length, uint8_t signature[64]);

// RFC 4648 base32 without padding, and NATS's CRC16 (XMODEM).
std::string base32_encode(const uint8_t *data, size_t length);
bool base32_decode(const char *text, size_t length, std::string *out);
uint16_t nkey_crc16(const uint8_t *data, size_t length);

}  // namespace dp_nats

#endif  // VANTREL_STREAM_NKEY_H
