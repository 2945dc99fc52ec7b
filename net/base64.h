// Base64 (RFC 4648, standard alphabet, "=" padding) for mail attachments, the MIME
// parser and the AUTH exchanges of MWTP and SMTP.
#pragma once
#include <cstddef>

// Encodes n bytes into text; lineLength 0 gives one unbroken line, otherwise lines of
// the largest multiple of 4 characters not above lineLength, each ended by CR LF.
// Returns the length written (NUL added). With text NULL returns a size that is enough.
// n of 0 or no bytes: 0.
size_t Base64Encode(char* text, const void* bytes, size_t n, int lineLength);
// Decodes length characters; characters outside the alphabet are skipped. Returns the
// byte count, -1 on malformed input, 0 for empty input or missing buffers. bytes must
// hold length / 4 * 3 + 3 bytes.
int Base64Decode(void* bytes, const char* text, size_t length);
// The 6-bit value of an alphabet character, -1 for any other.
int Base64Value(int c);
