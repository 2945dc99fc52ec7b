// Keyed byte scrambler for the profile's secrets: Blowfish as a byte-wise key-stream
// generator with an 8-bit plain-text feedback register. Keeps values unreadable at a
// glance; it is not meant to withstand someone who holds the key.
#pragma once
#include <cstddef>
#include <cstdint>

#define SCRAMBLER_KEY_SIZE 16

// Scrambles (reading 0) or restores (reading 1) length bytes in place.
void ScrambleBytes(const uint8_t* key, size_t keyLength, uint8_t* data, size_t length, int reading);

// The profile's scrambler key: the 32 hexadecimal digits of the file "scrambler.key"
// in the common data folder when present and well-formed, else the built-in default
// (which every installation without that file shares).
void ScramblerProfileKey(uint8_t key[SCRAMBLER_KEY_SIZE]);
// Path of that key file.
const char* ScramblerKeyFile(char* buf, size_t size);

// Raw Blowfish block encryption, exposed for checking against published vectors.
struct BlowfishContext {
    uint32_t p[18];
    uint32_t s[4][256];
};
void BlowfishInit(BlowfishContext* ctx, const uint8_t* key, size_t keyLength);
void BlowfishEncrypt(const BlowfishContext* ctx, uint32_t* left, uint32_t* right);
