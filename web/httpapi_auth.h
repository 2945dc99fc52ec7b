// Negotiate (Kerberos through GSSAPI) for the request layer: the server side of one
// connection's exchange, with the service's key from a keytab.
#pragma once
#include <cstdint>
#include <string>

struct HttpAuthResult {
    uint32_t status = 1;  // HttpAuthStatus
    std::string principal, account, domain;
};

// What a connection keeps between requests: a context in the middle of an exchange and,
// with credential caching, the name it authenticated.
struct HttpAuthConn {
    void* context = nullptr;
    bool cached = false;
    HttpAuthResult cachedResult;
    ~HttpAuthConn();
};

enum { HTTP_AUTH_DONE = 0, HTTP_AUTH_CONTINUE = 1 };

// Checks a request's Authorization value (NULL when it sent none). HTTP_AUTH_DONE with
// result set (success, not authenticated, failure), or HTTP_AUTH_CONTINUE when the
// client must send another token. outToken: the Base64 token for the client's
// "WWW-Authenticate: Negotiate" (mutual authentication or the next leg), or empty.
int HttpAuthNegotiate(HttpAuthConn& conn, const std::string& keytab, bool cacheOnConnection,
                      const char* authorization, HttpAuthResult& result, std::string& outToken);
