// The real orva with its SMTP server on loopback: swaks sends a mail with a TIFF,
// the job reaches the scripted plug-in (installed as copyout.obd) through the rules,
// and the plug-in's status comes back as the reply to the mail data.
#include "helper_e2e.h"
#include "testenv.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

TEST(SmtpdE2e, MailWithTiffRunsTheFaxPlugin)
{
    E2eServer s;
    s.Create(false);
    fs::rename(s.f.program + "/" E2E_PLUGIN_FILE, s.f.program + "/copyout.obd");
    int port = testenv::FreePort();
    E2eRule rule;
    rule.flags = DLGF_ACTIVE | DLGF_REQUEST;
    rule.resource = s.Script("job.txt", "jobstatus 210\n");
    ASSERT_TRUE(s.Start({rule}, {"+r"}, "[smtpd]\nonline=yes\nport=" + std::to_string(port) + "\n"))
        << s.Log();
    ASSERT_TRUE(s.WaitLog("SMTP server listening on port " + std::to_string(port))) << s.Log();

    std::string tiff = s.f.root + "/page.tif";
    std::string py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    ASSERT_EQ(testenv::ShellStatus(py + " " ORVA_SOURCE_DIR "/mail/tests/smtpclient.py tiff " + tiff), 0);
    auto swaks = [&](const std::string& to) {
        int rc = -1;
        std::string out = testenv::Shell(
            "timeout 60 swaks --server 127.0.0.1:" + std::to_string(port) +
                " --auth PLAIN --auth-user fritz --auth-password geheim --from max@example.org --to " +
                to + " --header 'Subject: tsid: 4930' --attach-type image/tiff --attach @" + tiff + " 2>&1",
            &rc);
        return out;
    };
    std::string out = swaks("0301234@fax.local");
    EXPECT_NE(out.find("<-  250 Requested mail action okay, completed."), std::string::npos) << out;
    EXPECT_TRUE(s.WaitLog("testdlg: job to=0301234 from=max user=fritz options=0xe3")) << s.Log();
    std::string smtpLog = testenv::ReadFile(s.f.data + "/log/smtp_server.log");
    EXPECT_NE(smtpLog.find("\tsuccess: fax job queued\n"), std::string::npos) << smtpLog;
    EXPECT_EQ(smtpLog.find("geheim"), std::string::npos) << smtpLog;

    // A refusing plug-in's verdict reaches the sender.
    E2eWriteFile(rule.resource, "jobstatus 403\n");
    out = swaks("0301234@fax.local");
    EXPECT_NE(out.find("<** 530 "), std::string::npos) << out;

    // The SMTP server ends with the dialog module.
    EXPECT_EQ(s.Command(2) & 0x100u, 0x100u);
    EXPECT_TRUE(s.WaitLog("SMTP server inactive")) << s.Log();
    s.Destroy();
}

} // namespace
