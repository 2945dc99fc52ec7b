// MWTP requests and job records (net/mwtp_util, net/mwtp2_request): the first line is
// a request line, the rest header lines as a client sends them. They go into a job
// record through the MWTP/1 header parser and, as "Name: value" pairs, through the
// MWTP/2 one. A job record written back as header lines must read back the same.
#include <cstring>
#include <string>

#include "fuzzsupport.h"
#include "mwtp/mwtp2.h"
#include "mwtp/mwtp_util.h"

namespace {

struct TextField {
    const char* header;
    size_t offset;
};
#define F(m) offsetof(MwtpJob, m)
const TextField kFields[] = {
    {"from", F(from)},           {"fromname", F(fromName)},   {"to", F(to)},
    {"toname", F(toName)},       {"user", F(user)},           {"email", F(email)},
    {"user-agent", F(userAgent)}, {"user-id", F(userId)},     {"os-user", F(osUser)},
    {"job-guid", F(jobGuid)},    {"x-mw-tsid", F(tsid)},      {"x-mw-clip", F(clip)},
};
#undef F

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text((const char*)data, size);
    size_t at = text.find('\n');
    std::string first = text.substr(0, at);
    char method[16], target[260], version[16];
    MwtpSplitRequestLine(first.c_str(), method, target, version);
    uint32_t v = MwtpParseVersion(version);
    FUZZ_CHECK(v <= MWTP_V20, "version word above 2.0");
    uint32_t service;
    Mwtp2Target(target, &service);

    MwtpJob* job = MwtpJobNew();
    MwtpJob* job2 = MwtpJobNew();
    Mwtp2Request request{};
    while (at != std::string::npos) {
        size_t next = text.find('\n', at + 1);
        std::string line = text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        at = next;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find('\0') != std::string::npos)
            continue;  // a line is a C text on both transports
        MwtpParseHeader(job, line.c_str(), 1 << 20);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            Mwtp2TakeHeader(job2, &request, line.substr(0, colon).c_str(), value.c_str());
        }
    }
    // Written back as a client would send it, the record reads the same.
    MwtpJob* again = MwtpJobNew();
    for (const TextField& f : kFields) {
        const char* value = (const char*)job + f.offset;
        std::string line = std::string(f.header) + ": " + value;
        MwtpParseHeader(again, line.c_str(), 1 << 20);
        FUZZ_CHECK(strcmp((const char*)again + f.offset, value) == 0,
                   std::string("field ") + f.header + " changes on the way back: '" + value + "'");
    }
    MwtpJobDrop(again);
    MwtpJobDrop(job);
    MwtpJobDrop(job2);
    return 0;
}
