// Fax to mail: a user who has it switched on sends his fax jobs as mails with a TIFF
// attachment to <target number>@<his domain>, where a mail-to-fax gateway takes them.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fax.h"
#include "headline.h"
#include "log.h"
#include "mailmsg.h"
#include "mwtp/mwtpjob.h"
#include "platform.h"
#include "supportinternal.h"

namespace {

// A new empty file <temp folder><prefix>XXXXXX.tif; "" when none could be made.
std::string TempTiff(const char* prefix)
{
    std::string folder = PlatformTempFolder();
    if (folder.empty())
        return "";
    if (folder.back() != '/')
        folder += '/';
    std::string name = folder + prefix + "XXXXXX.tif";
    int fd = mkstemps(name.data(), 4);
    if (fd < 0)
        return "";
    close(fd);
    return name;
}

// A header value keeps to one line.
std::string OneLine(const char* text)
{
    std::string s = text ? text : "";
    for (char& c : s)
        if (c == '\r' || c == '\n')
            c = ' ';
    return s;
}

std::string Local(DialogRecord* rec, const char* userid, const char* label)
{
    char buf[256];
    GetLocalConfigString(rec, buf, sizeof buf, userid, nullptr, label);
    return buf;
}

}  // namespace

int FaxToMail(DialogRecord* rec, const char* userid, const char* target, const MwtpJob* job)
{
    if (!rec || !job)
        return 0;
    std::string first = TempTiff("faxTmp");
    int pages = 0;
    // The plug-in's own conversion: TIFF, SFF and PDF only where a rasteriser is bound.
    if (first.empty() || !(FaxConvert(job->body, job->bodyLength, first.c_str(), FAXCONV_TIFF, &pages) &
                           FAXCONV_TIFF)) {
        if (!first.empty())
            unlink(first.c_str());
        LogPrintf("%s: error: can't create temporary tiff file", rec->name);
        return 0;
    }
    std::string tsid = job->tsid[0] ? job->tsid : Local(rec, userid, "f2mTSID");
    std::string stamped = TempTiff("fax");
    if (stamped.empty() || !CopyTIFFWithHeadline(stamped.c_str(), first.c_str(), job->fromName, tsid.c_str())) {
        unlink(first.c_str());
        if (!stamped.empty())
            unlink(stamped.c_str());
        LogPrintf("%s: error: can't copy temporary tiff file", rec->name);
        return 0;
    }
    unlink(first.c_str());

    std::string domain = OneLine(Local(rec, userid, "f2mDomain").c_str());
    std::string from = OneLine(Local(rec, userid, "f2mFrom").c_str());
    if (domain.empty()) {
        unlink(stamped.c_str());
        LogPrintf("%s: error: receiving domain for fax2mail not set", rec->name);
        return 0;
    }
    if (from.empty()) {
        unlink(stamped.c_str());
        LogPrintf("%s: error: sender for fax2mail not set", rec->name);
        return 0;
    }
    // Only the digits of the number go into the address: a target is the client's text.
    std::string digits;
    for (const char* p = target ? target : ""; *p; ++p)
        if (*p >= '0' && *p <= '9')
            digits += *p;
    if (digits.empty() || domain.find_first_of(" <>@,;\"") != std::string::npos) {
        unlink(stamped.c_str());
        LogPrintf("%s: error: no fax2mail address for target <%s>", rec->name, OneLine(target).c_str());
        return 0;
    }
    std::string to = digits + "@" + domain;
    std::string subject = Local(rec, userid, "f2mSubject");
    if (subject.empty())
        subject = std::string("Internet-Fax ") + job->fromName + " " + job->tsid;
    subject = OneLine(subject.c_str());

    MailMessage* mail = rec->api.MailCreate(from.c_str(), to.c_str(), subject.c_str());
    int ok = 0;
    if (mail) {
        int mixed = rec->api.MailAddPart(mail, 0, "multipart/mixed", nullptr, 0);
        rec->api.MailAddPart(mail, mixed, "text/html; charset=ISO-8859-1", "Bilddaten im Anhang\r\n", 0);
        rec->api.MailAddPart(mail, mixed, "image/tiff", stamped.c_str(), MAILPART_FILE | MAILPART_BASE64);
        ok = rec->api.MailSend(mail, nullptr, 0) == 1;
        rec->api.MailFree(mail);
    }
    unlink(stamped.c_str());
    return ok;
}
