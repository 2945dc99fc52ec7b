// MD5 digests (RFC 1321) through OpenSSL; the CRC-32 lives in crc32.h.
#pragma once
#include <cstddef>
#include <cstdint>

struct Md5Context {
    void* evp;  // OpenSSL digest context, owned until Md5Final
};

void Md5Digest(uint8_t out[16], const void* data, size_t length);
// The first 15 hexadecimal digits (lower case) of the MD5 digest, 0-terminated: what the
// SMTP server hands a plug-in in place of a mail's password, and what the plug-in compares.
void Md5ShortHex(char out[16], const void* data, size_t length);
// Incremental form: Md5Init, any number of Md5Update, Md5Final (which frees the context).
int Md5Init(Md5Context* ctx);
void Md5Update(Md5Context* ctx, const void* data, size_t length);
void Md5Final(Md5Context* ctx, uint8_t out[16]);
