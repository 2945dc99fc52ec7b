// MWTP/2 requests: "X-MW-" headers into the job record, the authentication rules of a
// job request, the client row name and the job targets. No transport in here.
#include "mwtp/mwtp2.h"

#include "mwtp/mwtp_util.h"
#include "web/httpapi.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// How Mwtp2TakeHeader stores a header's value; TEXT and CTYPE take the same path, and AUTH and
// LENGTH go into the Mwtp2Request rather than the job.
enum Kind { TEXT, NUMBER, OPTIONS, AUTH, CTYPE, LENGTH };

// offset and size locate the job field a header writes; the AUTH and LENGTH rows carry 0, 0
// because they touch no job field.
struct HeaderRow {
    const char* name;
    Kind kind;
    size_t offset;
    size_t size;
};

// Expands to a MwtpJob field's offset and byte size, the last two members of a HeaderRow.
#define F(field) offsetof(MwtpJob, field), sizeof(((MwtpJob*)0)->field)
const HeaderRow kHeaders[] = {
    {"X-MW-User", TEXT, F(user)},
    {"X-MW-Pass", TEXT, F(pass)},
    {"X-MW-From", TEXT, F(from)},
    {"X-MW-CLIP", TEXT, F(clip)},
    {"X-MW-FromName", TEXT, F(fromName)},
    {"X-MW-To", TEXT, F(to)},
    {"X-MW-ToName", TEXT, F(toName)},
    {"X-MW-User-ID", TEXT, F(userId)},
    {"X-MW-Job-GUID", TEXT, F(jobGuid)},
    {"X-MW-E-Mail", TEXT, F(email)},
    {"X-MW-Auth", AUTH, 0, 0},
    {"X-MW-Options", OPTIONS, F(options)},
    {"X-MW-Repeat-After", NUMBER, F(repeatAfter)},
    {"X-MW-Repeat-Max", NUMBER, F(repeatMax)},
    {"X-MW-TSID", TEXT, F(tsid)},
    {"X-MW-User-Agent", TEXT, F(userAgent)},
    {"X-MW-OS-User", TEXT, F(osUser)},
    // The content type keeps 63 characters, as the transport reads it.
    {"Content-Type", CTYPE, offsetof(MwtpJob, contentType), 64},
    {"Content-Length", LENGTH, 0, 0},
};
#undef F

// A header value as read: at most 255 characters.
const size_t kValueMax = 255;

// size must be at least 1. Example: "abcdefg hij" into a 9-byte field cuts to 8 characters, ends
// on a space, and is stored as "abcdefg".
void CopyCut(char* dst, size_t size, const char* value)
{
    size_t n = strnlen(value, kValueMax);
    if (n > size - 1) {
        n = size - 1;
        // The cut may end on white space, which a reader of the header would drop.
        while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\t'))
            --n;
    }
    memcpy(dst, value, n);
    dst[n] = 0;
}

// No error check: a value without leading digits gives 0, and "12x" gives 12.
uint32_t Decimal(const char* v)
{
    return (uint32_t)strtoul(v, nullptr, 10);
}

// A null text gives an empty string; a null dst or zero size writes nothing.
void CopyText(char* dst, size_t size, const char* text)
{
    if (!dst || !size)
        return;
    size_t n = text ? strnlen(text, size - 1) : 0;
    if (n)
        memcpy(dst, text, n);
    dst[n] = 0;
}

} // namespace

// A null header yields two empty strings, which Mwtp2TakeHeader then matches to no row.
void Mwtp2GetHeader(const HttpRequestHeader* header, char* name, size_t nameSize, char* value, size_t valueSize)
{
    CopyText(name, nameSize, header ? header->name : nullptr);
    CopyText(value, valueSize, header ? header->value : nullptr);
}

void Mwtp2TakeHeader(MwtpJob* job, Mwtp2Request* request, const char* name, const char* value)
{
    if (!name || !value)
        return;
    const HeaderRow* row = nullptr;
    // The search does not stop at a match, so of two rows with the same name the later one would
    // win.
    for (const HeaderRow& r : kHeaders)
        if (strcasecmp(r.name, name) == 0)
            row = &r;
    if (!row)
        return;
    char* dst = (char*)job + row->offset;
    switch (row->kind) {
    case TEXT:
    case CTYPE:
        CopyCut(dst, row->size, value);
        break;
    case NUMBER:
        *(uint32_t*)dst = Decimal(value);
        break;
    // Example: value 5 with the internal bit among them keeps every other bit and always gains the
    // queue bit.
    case OPTIONS:
        // A client never marks its own job internal; every MWTP/2 job may be queued.
        *(uint32_t*)dst = (Decimal(value) & ~(uint32_t)MWTP_OPT_INTERNAL) | MWTP_OPT_QUEUE;
        break;
    case AUTH:
        request->requiredAuth = Decimal(value);
        break;
    case LENGTH: {
        // Only a plain number counts; anything else must not size the body.
        errno = 0;
        char* end = nullptr;
        unsigned long long v = strtoull(value, &end, 10);
        // "+5", " 5" and "-5" fail this first-character test, "12abc" fails the end check, and a
        // number too large for strtoull sets errno.
        bool digits = value[0] >= '0' && value[0] <= '9' && strlen(value) <= 63;
        if (!digits || errno || (end && *end)) {
            request->badContentLength = 1;
            request->contentLength = 0;
        } else {
            request->contentLength = v;
        }
        break;
    }
    }
}

// With requiredAuth 0 an account is needed: none gives 401, a refused one 403. With requiredAuth 1
// the account is never asked, and the result is 403 unless user and pass were both sent.
int Mwtp2Authorize(MwtpJob* job, uint32_t requiredAuth,
                   Mwtp2AccountState (*account)(void* ctx, MwtpJob* job), void* ctx)
{
    // Only the presence of both fields counts here; the password itself is not compared.
    if (job->user[0] && job->pass[0])
        job->authType |= MWTP2_AUTH_PASSWORD;
    if (requiredAuth == 0 || (requiredAuth & MWTP2_AUTH_ACCOUNT)) {
        Mwtp2AccountState state = account ? account(ctx, job) : MWTP2_ACCOUNT_NONE;
        if (state == MWTP2_ACCOUNT_NONE)
            return 401;
        if (state != MWTP2_ACCOUNT_OK)
            return 403;
        job->authType |= MWTP2_AUTH_ACCOUNT;
    }
    if (((requiredAuth & MWTP2_AUTH_PASSWORD) && !(job->authType & MWTP2_AUTH_PASSWORD)) ||
        ((requiredAuth & MWTP2_AUTH_ACCOUNT) && !(job->authType & MWTP2_AUTH_ACCOUNT)) ||
        job->authType == 0)
        return 403;
    return 0;
}

void Mwtp2ClientName(const MwtpJob* job, char* name, size_t size)
{
    if (!job->account[0])
        snprintf(name, size, "%s", job->user);
    else if (job->domain[0])
        snprintf(name, size, "%s/%s", job->domain, job->account);
    else
        snprintf(name, size, "%s", job->account);
}

// Names are compared without case; a miss returns 0 with the unknown service, which Answer answers
// with 400.
int Mwtp2Target(const char* target, uint32_t* service)
{
    if (strcasecmp(target, "copyout.obd") == 0) {
        *service = MWTP_SERVICE_FAX;
        return 1;
    }
    if (strcasecmp(target, "redial.obd") == 0) {
        *service = MWTP_SERVICE_REDIAL;
        return 1;
    }
    *service = MWTP_SERVICE_UNKNOWN;
    return 0;
}
