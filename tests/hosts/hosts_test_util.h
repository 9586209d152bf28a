// Shared pieces of the multi-host feature tests: certificates made with the
// openssl command, NKeys and JWTs signed here, variables set for one test,
// and a round trip through a publisher and a subscriber.
#ifndef VANTREL_TESTS_HOSTS_UTIL_H
#define VANTREL_TESTS_HOSTS_UTIL_H

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dataplane.h"
#include "nats_server.h"
#include "transport/nats/nkey.h"

namespace hosts_test {

inline std::string make_temp_dir(const char *stem) {
    std::string pattern = std::string("/tmp/") + stem + "-XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

inline bool run(const std::string &command) {
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path) << text;
}

// A private certificate authority in its own folder, issuing EC keys.
class Pki {
public:
    Pki(const std::string &dir, const std::string &name) : dir_(dir), name_(name) {
        ok_ = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                  "-keyout " + key(name) + " -out " + cert(name) + " -days 2 -subj /CN=" + name);
    }
    bool ok() const { return ok_; }
    std::string ca() const { return cert(name_); }
    std::string cert(const std::string &leaf) const { return dir_ + "/" + leaf + ".pem"; }
    std::string key(const std::string &leaf) const { return dir_ + "/" + leaf + ".key"; }

    // A leaf certificate with the given subjectAltName list ("IP:127.0.0.1,
    // DNS:localhost"), valid for days (negative: expired already).
    bool issue(const std::string &leaf, const std::string &alt_names, int days,
               bool client = false) const {
        const std::string ext = dir_ + "/" + leaf + ".ext";
        write_file(ext, "subjectAltName=" + alt_names + "\nextendedKeyUsage=" +
                            (client ? "clientAuth" : "serverAuth,clientAuth") + "\n");
        const std::string csr = dir_ + "/" + leaf + ".csr";
        return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                   key(leaf) + " -out " + csr + " -subj /CN=" + leaf) &&
               run("openssl x509 -req -in " + csr + " -CA " + ca() + " -CAkey " + key(name_) +
                   " -CAcreateserial -out " + cert(leaf) + " -days " + std::to_string(days) +
                   " -extfile " + ext);
    }

private:
    std::string dir_, name_;
    bool ok_ = false;
};

// Variables set for one scope, restored (or unset) afterwards.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(std::initializer_list<std::pair<const char *, std::string>> values) {
        for (const auto &value : values) set(value.first, value.second);
    }
    ~ScopedEnv() {
        for (const auto &saved : saved_) {
            if (saved.second.first) {
                setenv(saved.first.c_str(), saved.second.second.c_str(), 1);
            } else {
                unsetenv(saved.first.c_str());
            }
        }
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;
    void set(const char *name, const std::string &value) {
        if (saved_.find(name) == saved_.end()) {
            const char *old = getenv(name);
            saved_[name] = {old != nullptr, old != nullptr ? old : ""};
        }
        setenv(name, value.c_str(), 1);
    }

private:
    std::map<std::string, std::pair<bool, std::string>> saved_;
};

// An Ed25519 key in NKey text forms, freshly drawn.
struct Nkey {
    std::string seed, public_key;
};

inline Nkey new_nkey(uint8_t prefix) {
    uint8_t raw[32];
    RAND_bytes(raw, sizeof raw);
    Nkey key;
    key.seed = dp_nats::nkey_encode_seed(prefix, raw);
    dp_nats::nkey_public_from_seed(key.seed.data(), key.seed.size(), &key.public_key);
    return key;
}

inline std::string base64url(const std::string &bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 6) {
            out.push_back(alphabet[(buffer >> (bits - 6)) & 63]);
            bits -= 6;
        }
    }
    if (bits > 0) out.push_back(alphabet[(buffer << (6 - bits)) & 63]);
    return out;
}

// A NATS JWT: claims "nats" (JSON object text) about subject, signed by issuer.
inline std::string sign_jwt(const Nkey &issuer, const std::string &subject,
                            const std::string &name, const std::string &nats_claims) {
    static int serial = 0;
    const std::string header = base64url(R"({"typ":"JWT","alg":"ed25519-nkey"})");
    const std::string claims = base64url(
        "{\"jti\":\"T" + std::to_string(getpid()) + "X" + std::to_string(++serial) +
        "\",\"iat\":" + std::to_string(time(nullptr) - 60) + ",\"iss\":\"" + issuer.public_key +
        "\",\"name\":\"" + name + "\",\"sub\":\"" + subject + "\",\"nats\":" + nats_claims + "}");
    const std::string signed_part = header + "." + claims;
    uint8_t signature[64];
    if (!dp_nats::nkey_sign(issuer.seed, signed_part.data(), signed_part.size(), signature)) {
        return "";
    }
    return signed_part + "." +
           base64url(std::string(reinterpret_cast<const char *>(signature), sizeof signature));
}

inline std::string creds_text(const std::string &user_jwt, const std::string &user_seed) {
    return "-----BEGIN NATS USER JWT-----\n" + user_jwt +
           "\n------END NATS USER JWT------\n\n"
           "-----BEGIN USER NKEY SEED-----\n" +
           user_seed + "\n------END USER NKEY SEED------\n";
}

inline bool eventually(const std::function<bool()> &condition, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// One block from a publisher to a subscriber of the same endpoint: 1 when it
// arrived intact. Both handles are created (and destroyed) here.
inline bool round_trip(const std::string &endpoint, std::string *why) {
    dp_ctx *sub = dp_sub_create(endpoint.c_str());
    if (sub == nullptr) {
        *why = std::string("sub: ") + dp_last_create_error();
        return false;
    }
    dp_ctx *pub = dp_pub_create(endpoint.c_str(), DP_SAMPLE_CF32);
    if (pub == nullptr) {
        *why = std::string("pub: ") + dp_last_create_error();
        dp_sub_destroy(sub);
        return false;
    }
    dp_sub_set_timeout(sub, 5000);
    dp_pub_flush(sub, 5000);
    const float samples[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    bool ok = dp_pub_send_cf32(pub, samples, 4, 1e6, 0) == DP_OK;
    dp_msg *msg = nullptr;
    dp_frame_header header;
    ok = ok && dp_sub_recv(sub, &msg, &header) == DP_OK && dp_msg_size(msg) == sizeof samples &&
         memcmp(dp_msg_data(msg), samples, sizeof samples) == 0;
    if (!ok) *why = std::string("round trip: ") + dp_ctx_last_error(sub);
    dp_msg_free(msg);
    dp_pub_destroy(pub);
    dp_sub_destroy(sub);
    return ok;
}

}  // namespace hosts_test

#endif  // VANTREL_TESTS_HOSTS_UTIL_H
