// MWTP/2 request rules without a transport: "X-MW-" headers into the job record, the
// authentication decision of a job request, the client row name and the targets.
#include "mwtp/mwtp2.h"
#include "mwtp/mwtp_util.h"
#include "web/httpapi.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// A header as read: name and value each cut to the buffer, never beyond it.
TEST(Mwtp2Headers, HeaderIsCopiedCutToItsBuffers)
{
    std::string longName = "X-MW-" + std::string(300, 'n'), longValue(300, 'v');
    const struct {
        const char* name;
        const char* value;
        size_t nameSize, valueSize;
        const char* wantName;
        size_t wantValueLength;
    } rows[] = {
        {"X-MW-To", "0301234", 256, 256, "X-MW-To", 7},
        {longName.c_str(), longValue.c_str(), 256, 256, nullptr, 255},
        {"X-MW-To", longValue.c_str(), 4, 1, "X-M", 0},
        {"X-MW-To", nullptr, 256, 256, "X-MW-To", 0},
    };
    for (const auto& row : rows) {
        HttpRequestHeader h{row.name, row.value};
        char name[256], value[256];
        memset(name, 'x', sizeof name);
        memset(value, 'x', sizeof value);
        // The buffers are pre-filled with 'x', so the length checks below only pass when
        // Mwtp2GetHeader writes the terminating NUL itself.
        Mwtp2GetHeader(&h, name, row.nameSize, value, row.valueSize);
        // A null wantName means the 305-character name must come back as its first 255 characters.
        // The third row passes a name size of 4 and expects "X-M", three characters plus NUL, and
        // a value size of 1 leaves only the empty string.
        EXPECT_EQ(std::string(name), row.wantName ? row.wantName : longName.substr(0, 255)) << row.name;
        EXPECT_EQ(strlen(value), row.wantValueLength) << row.name;
    }
}

TEST(Mwtp2Headers, FieldsAreCutNotRefused)
{
    MwtpJob job{};
    Mwtp2Request r{};
    std::string from(300, '1');
    // Header names are matched without regard to case ("x-mw-from", "X-MW-PASS"), and over-long
    // values are cut rather than refused.
    Mwtp2TakeHeader(&job, &r, "x-mw-from", from.c_str());
    Mwtp2TakeHeader(&job, &r, "X-MW-PASS", std::string(100, 'p').c_str());
    Mwtp2TakeHeader(&job, &r, "X-MW-Job-GUID", std::string(50, 'g').c_str());
    // Read at 255 characters first, then cut to the field.
    Mwtp2TakeHeader(&job, &r, "Content-Type", ("Text/Plain; " + std::string(80, 'x')).c_str());
    Mwtp2TakeHeader(&job, &r, "X-MW-To", "0301234");
    // "15x" stores 15: the number is read up to the first non-digit and the header is not refused.
    Mwtp2TakeHeader(&job, &r, "X-MW-Repeat-After", "15x");
    // X-MW-Auth goes into the request (r.requiredAuth), not into the job record.
    Mwtp2TakeHeader(&job, &r, "X-MW-Auth", "3");
    Mwtp2TakeHeader(&job, &r, "X-MW-Something", "ignored");
    // Each text is cut to its field size less one: from to 127, pass to 63, jobGuid to 39.
    EXPECT_EQ(std::string(job.from), from.substr(0, 127));
    EXPECT_EQ(strlen(job.pass), 63u);
    EXPECT_EQ(strlen(job.jobGuid), 39u);
    EXPECT_EQ(strlen(job.contentType), 63u);
    // The content type keeps the case the client sent.
    EXPECT_EQ(std::string(job.contentType, 10), "Text/Plain");  // case kept
    EXPECT_STREQ(job.to, "0301234");
    EXPECT_EQ(job.repeatAfter, 15u);
    EXPECT_EQ(r.requiredAuth, 3u);
}

// A value cut where white space falls at the end keeps none: sent again as a header,
// the field reads the same.
TEST(Mwtp2Headers, CutValueKeepsNoTrailingBlank)
{
    // Field offset and size let one loop read the stored text straight from the raw record.
    const struct {
        const char* name;
        size_t offset;
        size_t size;
    } rows[] = {{"X-MW-From", offsetof(MwtpJob, from), 128},
                {"X-MW-ToName", offsetof(MwtpJob, toName), 128},
                {"X-MW-Job-GUID", offsetof(MwtpJob, jobGuid), 40},
                {"X-MW-User-Agent", offsetof(MwtpJob, userAgent), 128}};
    for (const auto& row : rows) {
        for (const char* gap : {" ", " \t "}) {
            // The gap is placed to end exactly at the last storable character. For from (128) with
            // " \t ", keep is 124 'v's, the cut leaves 124 'v's plus the three blanks, and the
            // blanks must then be dropped.
            std::string keep(row.size - 1 - strlen(gap), 'v');
            std::string value = keep + gap + "tail";
            MwtpJob job{};
            Mwtp2Request r{};
            Mwtp2TakeHeader(&job, &r, row.name, value.c_str());
            std::string stored((const char*)&job + row.offset);
            EXPECT_EQ(stored, keep) << row.name;
            MwtpJob again{};
            Mwtp2TakeHeader(&again, &r, row.name, stored.c_str());
            // Feeding the stored text back must yield a byte-identical record, so a field read
            // once and sent again never changes.
            EXPECT_EQ(memcmp(&job, &again, sizeof job), 0) << row.name;
        }
    }
    // A value that fits keeps what it has.
    MwtpJob job{};
    Mwtp2Request r{};
    // "secret " fits in pass, so its trailing blank stays; blanks are only dropped where a value
    // was cut.
    Mwtp2TakeHeader(&job, &r, "X-MW-Pass", "secret ");
    EXPECT_STREQ(job.pass, "secret ");
}

TEST(Mwtp2Headers, OptionsAndContentLength)
{
    struct Case {
        const char* value;  // nullptr: no header
        uint32_t options;
    } cases[] = {{nullptr, 0}, {"0", 0x20}, {"1", 0x21}, {"256", 0x20}, {"511", 0xFF}, {"x", 0x20}};
    for (const Case& c : cases) {
        MwtpJob job{};
        Mwtp2Request r{};
        if (c.value)
            Mwtp2TakeHeader(&job, &r, "X-MW-Options", c.value);
        EXPECT_EQ(job.options, c.options) << (c.value ? c.value : "none");
    }
    struct Len {
        const char* value;
        uint64_t length;
        int bad;
    } lens[] = {{"0", 0, 0}, {"12", 12, 0}, {"-1", 0, 1}, {"12x", 0, 1}, {"", 0, 1},
                {"99999999999999999999999", 0, 1}};
    for (const Len& l : lens) {
        MwtpJob job{};
        Mwtp2Request r{};
        Mwtp2TakeHeader(&job, &r, "content-length", l.value);
        EXPECT_EQ(r.contentLength, l.length) << l.value;
        EXPECT_EQ(r.badContentLength, l.bad) << l.value;
    }
}

// Account lookup handed to Mwtp2Authorize: it counts its calls, returns the set state, and on OK
// fills account, domain and sid.
struct AccountProbe {
    Mwtp2AccountState state;
    int asked = 0;
};

Mwtp2AccountState Probe(void* ctx, MwtpJob* job)
{
    AccountProbe* p = (AccountProbe*)ctx;
    ++p->asked;
    if (p->state == MWTP2_ACCOUNT_OK) {
        strcpy(job->account, "alice");
        strcpy(job->domain, "EXAMPLE.ORG");
        strcpy(job->sid, "alice@EXAMPLE.ORG");
    }
    return p->state;
}

TEST(Mwtp2Auth, RulesOfAJobRequest)
{
    struct Case {
        const char* user;
        const char* pass;
        uint32_t required;
        Mwtp2AccountState account;
        int result;
        uint32_t authType;
        int asked;
    } cases[] = {
        // User and password alone, when the client says so.
        {"bob", "pw", 1, MWTP2_ACCOUNT_NONE, 0, 1, 0},
        // Without the header an account is required: no credentials ask for them.
        {"bob", "pw", 0, MWTP2_ACCOUNT_NONE, 401, 1, 1},
        {"", "", 0, MWTP2_ACCOUNT_FAILED, 403, 0, 1},
        {"", "", 2, MWTP2_ACCOUNT_OK, 0, 2, 1},
        {"bob", "pw", 2, MWTP2_ACCOUNT_OK, 0, 3, 1},
        {"bob", "pw", 3, MWTP2_ACCOUNT_OK, 0, 3, 1},
        // Asked for a password that is not there, or half of one.
        {"", "", 1, MWTP2_ACCOUNT_OK, 403, 0, 0},
        {"bob", "", 1, MWTP2_ACCOUNT_NONE, 403, 0, 0},
        {"", "", 3, MWTP2_ACCOUNT_OK, 403, 2, 1},
        // A bit the transport does not know, and nothing offered at all.
        {"", "", 4, MWTP2_ACCOUNT_NONE, 403, 0, 0},
    };
    for (const Case& c : cases) {
        MwtpJob job{};
        strcpy(job.user, c.user);
        strcpy(job.pass, c.pass);
        AccountProbe p{c.account};
        int got = Mwtp2Authorize(&job, c.required, Probe, &p);
        std::string what = std::string(c.user) + "/" + c.pass + " auth " + std::to_string(c.required);
        EXPECT_EQ(got, c.result) << what;
        EXPECT_EQ(p.asked, c.asked) << what;
        // authType is compared only for accepted jobs; the values in refused rows are not checked.
        if (got == 0)
            EXPECT_EQ(job.authType, c.authType) << what;
    }
}

TEST(Mwtp2Auth, ClientNameAndTargets)
{
    MwtpJob job{};
    char name[128];
    strcpy(job.user, "bob");
    // The account name wins over the user, and a domain is put in front as "DOMAIN/account".
    Mwtp2ClientName(&job, name, sizeof name);
    EXPECT_STREQ(name, "bob");
    strcpy(job.account, "alice");
    Mwtp2ClientName(&job, name, sizeof name);
    EXPECT_STREQ(name, "alice");
    strcpy(job.domain, "EXAMPLE.ORG");
    Mwtp2ClientName(&job, name, sizeof name);
    EXPECT_STREQ(name, "EXAMPLE.ORG/alice");

    uint32_t service = 0;
    // Target names are matched without regard to case. Anything after the name is refused and sets
    // the service to MWTP_SERVICE_UNKNOWN.
    EXPECT_TRUE(Mwtp2Target("COPYOUT.OBD", &service));
    EXPECT_EQ(service, (uint32_t)MWTP_SERVICE_FAX);
    EXPECT_TRUE(Mwtp2Target("redial.obd", &service));
    EXPECT_EQ(service, (uint32_t)MWTP_SERVICE_REDIAL);
    EXPECT_FALSE(Mwtp2Target("copyout.obd/x", &service));
    EXPECT_EQ(service, (uint32_t)MWTP_SERVICE_UNKNOWN);
}

} // namespace
