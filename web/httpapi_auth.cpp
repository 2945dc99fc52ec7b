// Negotiate for the request layer; see httpapi_auth.h. NTLM is never offered, so only
// Kerberos tokens (raw or wrapped in SPNEGO) are accepted.
#include "web/httpapi_auth.h"
#include "web/httpapi.h"

#include "net/base64.h"
#include "log.h"

#include <cstring>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <strings.h>
#include <vector>

namespace {

std::string GssText(OM_uint32 major, OM_uint32 minor)
{
    std::string text;
    // Two passes collect the text: first the GSSAPI status of major, then the mechanism's own text
    // for minor, skipped when minor is 0. Each pass loops on the message context 'more' until the
    // library has no further lines, and the pieces are joined with "; ".
    for (int pass = 0; pass < 2; pass++) {
        OM_uint32 code = pass ? minor : major, more = 0, m;
        int type = pass ? GSS_C_MECH_CODE : GSS_C_GSS_CODE;
        if (pass && !minor)
            break;
        do {
            gss_buffer_desc b = GSS_C_EMPTY_BUFFER;
            if (gss_display_status(&m, code, type, GSS_C_NO_OID, &more, &b) != GSS_S_COMPLETE)
                break;
            if (!text.empty())
                text += "; ";
            text.append((const char*)b.value, b.length);
            gss_release_buffer(&m, &b);
        } while (more);
    }
    return text;
}

// Deletes a half-finished or finished context and clears the pointer, so a later call or the
// destructor never deletes it twice.
void DropContext(HttpAuthConn& conn)
{
    if (conn.context) {
        OM_uint32 m;
        gss_ctx_id_t ctx = (gss_ctx_id_t)conn.context;
        gss_delete_sec_context(&m, &ctx, GSS_C_NO_BUFFER);
        conn.context = nullptr;
    }
}

}  // namespace

HttpAuthConn::~HttpAuthConn()
{
    DropContext(*this);
}

int HttpAuthNegotiate(HttpAuthConn& conn, const std::string& keytab, bool cacheOnConnection,
                      const char* authorization, HttpAuthResult& result, std::string& outToken)
{
    outToken.clear();
    // The default result has status 1, not authenticated, so every early return starts from a
    // cleared result.
    result = HttpAuthResult();
    const char* p = authorization;
    while (p && (*p == ' ' || *p == '\t'))
        p++;
    // Only "Negotiate" (any case) followed by a blank counts as a token; "Basic ...", "Negotiate"
    // alone or a NULL header take this branch. With caching, a connection that succeeded before
    // keeps that name for later requests without a header.
    if (!p || strncasecmp(p, "Negotiate", 9) != 0 || (p[9] != ' ' && p[9] != '\t')) {
        // No token: anonymous, unless this connection authenticated before.
        if (cacheOnConnection && conn.cached)
            result = conn.cachedResult;
        else
            result.status = HttpAuthStatusNotAuthenticated;
        return HTTP_AUTH_DONE;
    }
    p += 9;
    while (*p == ' ' || *p == '\t')
        p++;
    size_t n = strlen(p);
    while (n && (p[n - 1] == ' ' || p[n - 1] == '\t'))
        n--;
    // Room for the decoded bytes: for n = 8 Base64 characters, 8 * 3 / 4 + 4 = 10 bytes for at
    // most 6 decoded ones.
    std::vector<unsigned char> token(n * 3 / 4 + 4);
    // An empty token or a decode count of 0 or less is a failure, not an anonymous request.
    int got = n ? Base64Decode(token.data(), p, n) : -1;
    if (got <= 0) {
        result.status = HttpAuthStatusFailure;
        return HTTP_AUTH_DONE;
    }

    OM_uint32 major, minor, m;
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    // With no keytab named, GSS_C_NO_CREDENTIAL lets the acceptor use the library's default
    // keytab.
    if (!keytab.empty()) {
        gss_key_value_element_desc element = {"keytab", keytab.c_str()};
        gss_key_value_set_desc store = {1, &element};
        major = gss_acquire_cred_from(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                      GSS_C_ACCEPT, &store, &cred, nullptr, nullptr);
        if (GSS_ERROR(major)) {
            LogPrintf("HTTP error: Negotiate: keytab %s: %s", keytab.c_str(), GssText(major, minor).c_str());
            result.status = HttpAuthStatusFailure;
            return HTTP_AUTH_DONE;
        }
    }
    // A context left by an earlier CONTINUE on this connection is passed back in, so the client's
    // next leg continues that exchange.
    gss_ctx_id_t ctx = (gss_ctx_id_t)conn.context;
    gss_buffer_desc in = {(size_t)got, token.data()};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    gss_name_t source = GSS_C_NO_NAME;
    major = gss_accept_sec_context(&minor, &ctx, cred, &in, GSS_C_NO_CHANNEL_BINDINGS, &source, nullptr,
                                   &out, nullptr, nullptr, nullptr);
    // The context is written back before the result is checked, so the error path below can delete
    // it with DropContext.
    conn.context = ctx;
    if (cred != GSS_C_NO_CREDENTIAL)
        gss_release_cred(&m, &cred);
    // A reply token (the next leg or mutual authentication) is Base64 encoded for the
    // WWW-Authenticate header; 100 bytes get a 141-byte buffer for their 136 characters.
    if (out.length) {
        std::vector<char> text(out.length * 4 / 3 + 8);
        size_t k = Base64Encode(text.data(), out.value, out.length, 0);
        outToken.assign(text.data(), k);
    }
    gss_release_buffer(&m, &out);
    // The exchange needs another leg: the context stays in conn for the client's next request.
    if (major == GSS_S_CONTINUE_NEEDED) {
        if (source != GSS_C_NO_NAME)
            gss_release_name(&m, &source);
        return HTTP_AUTH_CONTINUE;
    }
    if (GSS_ERROR(major)) {
        LogPrintf("HTTP error: Negotiate authentication failed: %s", GssText(major, minor).c_str());
        if (source != GSS_C_NO_NAME)
            gss_release_name(&m, &source);
        DropContext(conn);
        // A failure also ends any cached name, so later requests without a token are no longer
        // taken as authenticated.
        conn.cached = false;
        result.status = HttpAuthStatusFailure;
        return HTTP_AUTH_DONE;
    }
    gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
    if (gss_display_name(&m, source, &name, nullptr) == GSS_S_COMPLETE) {
        result.principal.assign((const char*)name.value, name.length);
        gss_release_buffer(&m, &name);
    }
    gss_release_name(&m, &source);
    // The finished context is dropped, so a later Negotiate header starts a new exchange.
    DropContext(conn);
    size_t at = result.principal.rfind('@');
    result.account = result.principal.substr(0, at);
    result.domain = at == std::string::npos ? "" : result.principal.substr(at + 1);
    result.status = HttpAuthStatusSuccess;
    if (cacheOnConnection) {
        conn.cached = true;
        conn.cachedResult = result;
    }
    return HTTP_AUTH_DONE;
}
