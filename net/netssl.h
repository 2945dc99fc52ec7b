// TLS contexts (OpenSSL 3, TLS 1.2 at least) and the handshakes on this layer's
// non-blocking sockets.
#pragma once
#include <openssl/ssl.h>

// Server context from the profile section's certfile, keyfile, rootfile and secret
// passphrase; NULL (logged) when a file is missing or cannot be read.
SSL_CTX* SslServerContext(const char* section);
// Client context that verifies the peer's certificate against rootfile, or against the
// system's trusted store when rootfile is NULL or empty; NULL (logged) on failure.
SSL_CTX* SslClientContext(const char* rootfile = nullptr);
// Pass phrase callback of the server contexts: copies the configured pass phrase when
// it fits and returns its length, else 0.
int SslPassphraseCallback(char* buffer, int size, int rwflag, void* userdata);

// Server side handshake on a connected socket within ms (0: no limit); the session or NULL.
SSL* SslAccept(SSL_CTX* ctx, int sock, int ms);
// Client side handshake that also checks that the certificate names host (a DNS
// name or an address literal); the session or NULL.
SSL* SslConnect(SSL_CTX* ctx, int sock, const char* host, int ms);
// Sends close_notify (best effort) and frees the session; the socket stays open.
void SslClose(SSL* tls);
