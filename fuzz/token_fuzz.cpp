// Fuzz target: the token verifier with a fixed key set. The first byte picks what the rest is:
// 0, a whole token as a client sends it; otherwise the claims, signed here with the fixed key,
// so that the claims' parsing and checks are reached behind a valid signature.
#include "token.h"
#include "token_sign.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <string>
#include <unistd.h>

namespace {

// A test key pair made for this target only; it signs nothing else.
const char PRIVATE_PEM[] = "-----BEGIN PRIVATE KEY-----\n"
                           "MC4CAQAwBQYDK2VwBCIEIE1+78+CQOhidUxZeh9Y3Ec+jCgTukYeExR9eA4IA31i\n"
                           "-----END PRIVATE KEY-----\n";
const char PUBLIC_PEM[] = "-----BEGIN PUBLIC KEY-----\n"
                          "MCowBQYDK2VwAyEAkZuXb3XgSG4+7RvI13QPWPDdzf+hKK5gMFuwue4lRNw=\n"
                          "-----END PUBLIC KEY-----\n";
// The seeds' tokens name this audience and unit, and expire at NOW + 300.
constexpr int64_t NOW = 1700000000;
constexpr uint32_t UNIT = 7;
const char AUDIENCE[] = "fuzz.example";

std::shared_ptr<const token_keys> keys;
EVP_PKEY* private_key = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char path[] = "/tmp/token_fuzz_keys.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, PUBLIC_PEM, sizeof PUBLIC_PEM - 1) != sizeof PUBLIC_PEM - 1)
        abort();
    close(fd);
    std::string why;
    keys = load_token_keys(path, &why);
    unlink(path);
    BIO* bio = BIO_new_mem_buf(PRIVATE_PEM, -1);
    private_key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (keys == nullptr || private_key == nullptr)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 2 * MAX_TOKEN_SIZE)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string token = data[0] == 0 ? rest : sign_token(private_key, TOKEN_HEADER, rest);
    const token_verdict verdict = verify_token(*keys, token, AUDIENCE, UNIT, NOW);
    if (verdict < TOKEN_VALID || verdict >= NUM_TOKEN_VERDICTS || verdict == TOKEN_MISSING)
        abort();
    // Only what the key signed can pass.
    if (data[0] == 0 && verdict == TOKEN_VALID && token.size() > MAX_TOKEN_SIZE)
        abort();
    return 0;
}
