// The spooler's start: [smtp] online and outpath decide whether MailSend has an
// outgoing folder, and each refusal says why in the log.
#include "testenv.h"
#include "mailmsg.h"
#include "mailstate.h"
#include "profile.h"
#include "smtpspool.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

TEST(SmtpStart, OnlineAndOutpathDecideTheOutgoingFolder)
{
    std::string base = testenv::ProgramFolder();
    std::string spool = base + "spool-start/";
    mkdir(spool.c_str(), 0700);
    struct Case {
        const char* online;
        std::string outpath;
        int result;
        std::string logLine;  // "" none
        std::string folder;   // the outgoing folder afterwards ("" unset)
    } cases[] = {
        {"no", spool, 1, "", ""},
        {"", spool, 1, "", ""},
        {"yes", "", 0, "SMTP error: outgoing directory not set", ""},
        {"yes", base + "nowhere", 0, "SMTP error: outgoing directory <" + base + "nowhere> does not exist", ""},
        {"yes", base + "orva.obp", 0, "SMTP error: outgoing directory <" + base + "orva.obp> does not exist", ""},
        {"yes", spool, 1, "", spool},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.online) + " " + k.outpath);
        MailSpoolSetFolder("");
        ProfileWriteString("smtp", "online", k.online);
        ProfileWriteString("smtp", "outpath", k.outpath.c_str());
        size_t mark = testenv::LogText().size();
        EXPECT_EQ(SmtpStart(), k.result);
        std::string log = testenv::LogText().substr(mark);
        if (k.logLine.empty())
            EXPECT_EQ(log.find("SMTP error"), std::string::npos) << log;
        else
            EXPECT_NE(log.find(k.logLine + "\n"), std::string::npos) << log;
        char folder[300] = "";
        EXPECT_EQ(MailSpoolFolder(folder, sizeof folder), k.folder.empty() ? 0 : 1);
        EXPECT_EQ(folder, k.folder);
    }

    // With the folder set, a mail lands there as a spool file.
    MailMessage* m = MailCreate("a@example.org", "b@example.org", "Test");
    ASSERT_NE(m, nullptr);
    MailAddPart(m, 0, "text/plain", "Hallo", 0);
    char path[512] = "";
    ASSERT_EQ(MailSend(m, path, sizeof path), 1);
    MailFree(m);
    EXPECT_EQ(std::string(path).rfind(spool, 0), 0u) << path;
    EXPECT_NE(testenv::ReadFile(path).find("Subject: Test"), std::string::npos);
    unlink(path);
    EXPECT_EQ(SmtpStop(), 1);
    MailSpoolSetFolder("");
}

}  // namespace
