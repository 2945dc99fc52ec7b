/*
 * Builds OpenSSL contexts for server and client roles and runs the TLS handshakes over sockets
 * that the caller has already connected. A server context is loaded from a profile section. The
 * section's pass phrase is copied into a process-wide buffer, which SslPassphraseCallback reads
 * when the key file is decrypted. SslAccept and SslConnect make a session from a context and drive
 * the handshake through the file-local Handshake loop. On any failure they free the session and
 * return NULL. The socket always stays with the caller, and SslClose ends only the TLS layer.
 */
#include "net/netssl.h"

#include "log.h"
#include "profile.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <mutex>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>

namespace {

// Written by every SslServerContext call; all callers read the same section.
std::mutex g_passLock;
char g_passphrase[256];

// Drives a handshake step until done, the limit passes or the peer fails.
bool Handshake(SSL* ssl, int sock, bool server, int ms)
{
    // The limit counts from this point, so the whole handshake shares it rather than each step
    // getting a fresh one.
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        // The error queue is cleared so that SSL_get_error judges only this call and not an error
        // left over from earlier work on the thread.
        ERR_clear_error();
        int r = server ? SSL_accept(ssl) : SSL_connect(ssl);
        if (r == 1) return true;
        int e = SSL_get_error(ssl, r);
        short want;
        if (e == SSL_ERROR_WANT_READ)
            want = POLLIN;
        else if (e == SSL_ERROR_WANT_WRITE)
            want = POLLOUT;
        else
            return false;
        // Each poll waits at most 100 ms. With a limit it waits only the time that remains: for ms
        // = 250 with 180 ms spent, it waits 70. An ms of 0 or less means no limit.
        int wait = 100;
        if (ms > 0) {
            int spent = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
            if (spent >= ms) return false;
            wait = ms - spent < wait ? ms - spent : wait;
        }
        struct pollfd p{sock, want, 0};
        // The poll result is not checked. A timeout or an interrupt just leads to another
        // handshake attempt, and the time check above ends the loop.
        poll(&p, 1, wait);
    }
}

} // namespace

// The copy is made under the same lock that guards the writer, so it never sees half of a new pass
// phrase. A 10-character pass phrase needs a size of at least 11, to hold the NUL. rwflag and
// userdata are ignored.
int SslPassphraseCallback(char* buffer, int size, int rwflag, void* userdata)
{
    std::lock_guard<std::mutex> lock(g_passLock);
    int len = (int)strlen(g_passphrase);
    if (!buffer || size < len + 1) return 0;
    memcpy(buffer, g_passphrase, (size_t)len + 1);
    return len;
}

// A server or client context that accepts TLS 1.2 and later only; NULL after logging why.
static SSL_CTX* NewContext(bool server)
{
    // Loads the library's error strings before any context exists. Repeated calls are accepted by
    // OpenSSL.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    const SSL_METHOD* method = server ? TLS_server_method() : TLS_client_method();
    if (!method) {
        LogPrintf("SSL error: SSL/TLS_%s_method() failed", server ? "server" : "client");
        return nullptr;
    }
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (!ctx) {
        LogPrintf("SSL error: SSL_CTX_new() failed");
        return nullptr;
    }
    // Clients or servers that offer only TLS 1.0 or 1.1 fail the handshake.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    return ctx;
}

SSL_CTX* SslServerContext(const char* section)
{
    char certfile[260], keyfile[260], rootfile[260], pass[256];
    ProfileGetPath(section, "certfile", certfile, sizeof certfile);
    ProfileGetPath(section, "keyfile", keyfile, sizeof keyfile);
    ProfileGetPath(section, "rootfile", rootfile, sizeof rootfile);
    ProfileGetSecret(section, "passphrase", pass, sizeof pass);
    {
        std::lock_guard<std::mutex> lock(g_passLock);
        snprintf(g_passphrase, sizeof g_passphrase, "%s", pass);
    }
    // The local copy is wiped so that the secret does not linger on the stack. Only the shared
    // buffer keeps it.
    OPENSSL_cleanse(pass, sizeof pass);
    // The pass phrase has already been stored at this point, even when the checks below return
    // NULL.
    if (!certfile[0]) {
        LogPrintf("SSL error: no certification file configured");
        return nullptr;
    }
    if (!keyfile[0]) {
        LogPrintf("SSL error: no key file configured");
        return nullptr;
    }
    SSL_CTX* ctx = NewContext(true);
    if (!ctx)
        return nullptr;
    bool ok = false;
    // The chain file holds the certificate first and then any intermediates, and all of them are
    // sent to clients.
    if (SSL_CTX_use_certificate_chain_file(ctx, certfile) != 1) {
        LogPrintf("SSL error: can't read certificate file '%s'", certfile);
    } else {
        // Installed even without a pass phrase: the library's own fallback would ask
        // for one on the controlling terminal and stall the server's start.
        SSL_CTX_set_default_passwd_cb(ctx, SslPassphraseCallback);
        // The key must be PEM. If it is encrypted, the callback installed above supplies the pass
        // phrase.
        if (SSL_CTX_use_PrivateKey_file(ctx, keyfile, SSL_FILETYPE_PEM) != 1)
            LogPrintf("SSL error: can't read key file '%s'", keyfile);
        else if (rootfile[0] && SSL_CTX_load_verify_locations(ctx, rootfile, nullptr) != 1)
            LogPrintf("SSL error: can't read CA list file '%s'", rootfile);
        else
            ok = true;
    }
    // A context that fails any load is freed here, so the caller gets either a fully loaded
    // context or nothing.
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

SSL_CTX* SslClientContext(const char* rootfile)
{
    SSL_CTX* ctx = NewContext(false);
    if (!ctx)
        return nullptr;
    // A session with an unverified peer would hand passwords and mail to anyone.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // A non-empty rootfile replaces the system store rather than adding to it. NULL or "" selects
    // the system's default paths.
    int loaded = rootfile && *rootfile ? SSL_CTX_load_verify_locations(ctx, rootfile, nullptr)
                                       : SSL_CTX_set_default_verify_paths(ctx);
    if (loaded != 1) {
        if (rootfile && *rootfile)
            LogPrintf("SSL error: can't read CA list file '%s'", rootfile);
        else
            LogPrintf("SSL error: can't load the system's trusted certificates");
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

SSL* SslAccept(SSL_CTX* ctx, int sock, int ms)
{
    // Without a context or with a negative socket, NULL is returned before any session is made.
    if (!ctx || sock < 0) return nullptr;
    SSL* ssl = SSL_new(ctx);
    if (!ssl) return nullptr;
    // On failure only the session is freed. The socket stays open for the caller to close.
    if (SSL_set_fd(ssl, sock) != 1 || !Handshake(ssl, sock, true, ms)) {
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

SSL* SslConnect(SSL_CTX* ctx, int sock, const char* host, int ms)
{
    if (!ctx || sock < 0 || !host || !*host) return nullptr;
    SSL* ssl = SSL_new(ctx);
    if (!ssl) return nullptr;
    // 16 bytes is enough for the binary form of an IPv6 address, the larger of the two forms
    // tried.
    unsigned char bin[16];
    bool literal = inet_pton(AF_INET, host, bin) == 1 || inet_pton(AF_INET6, host, bin) == 1;
    bool ok = SSL_set_fd(ssl, sock) == 1;
    if (ok && literal) {
        // An address literal is matched against the certificate's IP entries. No SNI is sent,
        // because server names in TLS may not be address literals.
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
    } else if (ok) {
        // A DNS name is sent as SNI and also set as the name the certificate must match.
        ok = SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
    }
    // The verify result is also read, so a context whose verify mode lets the handshake finish
    // after a failed check still yields NULL.
    if (!ok || !Handshake(ssl, sock, false, ms) || SSL_get_verify_result(ssl) != X509_V_OK) {
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

void SslClose(SSL* tls)
{
    if (!tls) return;
    // close_notify is sent once. The peer's reply is not waited for.
    SSL_shutdown(tls);
    SSL_free(tls);
}
