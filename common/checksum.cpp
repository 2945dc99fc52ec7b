/*
 * Computes MD5 digests through OpenSSL's EVP interface, either in one call or incrementally with a
 * context that Md5Init allocates and Md5Final frees; failures give an all-zero digest rather than
 * an error.
 */
#include "checksum.h"

#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>

void Md5Digest(uint8_t out[16], const void* data, size_t length)
{
    unsigned int n = 16;
    // A null pointer hashes the empty input, so the result is the digest of zero bytes; a failed
    // digest leaves 16 zero bytes.
    if (!EVP_Digest(data ? data : "", data ? length : 0, out, &n, EVP_md5(), nullptr))
        memset(out, 0, 16);
}

void Md5ShortHex(char out[16], const void* data, size_t length)
{
    uint8_t d[16];
    Md5Digest(d, data, length);
    // Seven bytes give 14 digits and the high nibble of the eighth gives the 15th; that snprintf
    // has room for one digit and writes the terminator into out[15].
    for (int i = 0; i < 7; ++i)
        snprintf(out + 2 * i, 3, "%02x", d[i]);
    snprintf(out + 14, 2, "%x", d[7] >> 4);
    OPENSSL_cleanse(d, sizeof d);
}

int Md5Init(Md5Context* ctx)
{
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    if (c && !EVP_DigestInit_ex(c, EVP_md5(), nullptr)) {
        EVP_MD_CTX_free(c);
        c = nullptr;
    }
    ctx->evp = c;
    return c != nullptr;
}

void Md5Update(Md5Context* ctx, const void* data, size_t length)
{
    if (ctx && ctx->evp && data && length)
        EVP_DigestUpdate((EVP_MD_CTX*)ctx->evp, data, length);
}

void Md5Final(Md5Context* ctx, uint8_t out[16])
{
    unsigned int n = 16;
    // Zeroes the output when the context was never set up or finishing fails; either way the
    // context is freed exactly once and left null.
    if (!ctx || !ctx->evp || !EVP_DigestFinal_ex((EVP_MD_CTX*)ctx->evp, out, &n))
        memset(out, 0, 16);
    if (ctx && ctx->evp) {
        EVP_MD_CTX_free((EVP_MD_CTX*)ctx->evp);
        ctx->evp = nullptr;
    }
}
