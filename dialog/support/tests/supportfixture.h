// Fixture of the support library tests: a fake server whose database slots reach a
// fresh SQLite data source made from the schema, a private folder with the profile,
// the recordings and fax folders, and the mail spool; helpers to look at the stored
// rows and to parse spooled mails with Python's email package.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <dirent.h>
#include <map>
#include <string>
#include <vector>

#include "../../../common/tests/test_odbc_env.h"
#include "dialogsupport.h"
#include "fakeserver.h"
#include "odbc.h"
#include "profile.h"
#include "supporttest.h"
#include "testenv.h"
#include "timevalue.h"

namespace supporttest {

class SupportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_ = &dbtest::DbEnv::Get();
        dir_ = testenv::MakeTempDir("support-");
        ASSERT_FALSE(dir_.empty());
        ProfileSetFileName((dir_ + "orva.obp").c_str());
        recordDir_ = dir_ + "record/";
        faxDir_ = dir_ + "fax.in/";
        mailDir_ = dir_ + "mail.out/";
        mkdir(recordDir_.c_str(), 0700);
        mkdir(faxDir_.c_str(), 0700);
        ProfileWritePath("tts", "pcm_record", recordDir_.c_str());
        ProfileWritePath("spool", "fax.in", faxDir_.c_str());
        ASSERT_TRUE(fs_.UseDatabase(env_->SqliteDsn())) << dbtest::ReadLog();
        fs_.UseMail(mailDir_);
        snprintf(fs_.Rec()->name, sizeof fs_.Rec()->name, "Mailbox");
        for (const char* sql : {"DELETE FROM account", "DELETE FROM answer", "DELETE FROM contact",
                                "DELETE FROM logfile", "DELETE FROM config_local",
                                "DELETE FROM ringstop WHERE phone_remote <> '*'"})
            ASSERT_EQ(OdbcExec(fs_.Rec()->odbc, sql, nullptr, 0), 1) << sql;
        logMark_ = testenv::LogText().size();
    }

    void TearDown() override
    {
        for (auto& [label, value] : savedConfig_) {
            const char* p[] = {value.c_str(), label.c_str()};
            OdbcExec(fs_.Rec()->odbc, "UPDATE config SET value = ? WHERE label = ?", p, 2);
        }
        TimeSetNowHook(nullptr);
        SupportSetClock(nullptr, nullptr);
        testenv::RemoveTree(dir_);
    }

    DialogRecord* Rec() { return fs_.Rec(); }

    // Sets a config row for this test (restored afterwards).
    void SetConfig(const std::string& label, const std::string& value)
    {
        if (!savedConfig_.count(label))
            savedConfig_[label] = Sql("SELECT value FROM config WHERE label = '" + label + "'");
        const char* p[] = {value.c_str(), label.c_str()};
        ASSERT_EQ(OdbcExec(fs_.Rec()->odbc, "UPDATE config SET value = ? WHERE label = ?", p, 2), 1);
    }

    // Runs a statement on the test's own connection.
    void Exec(const char* sql, std::vector<const char*> params = {})
    {
        ASSERT_EQ(OdbcExec(fs_.Rec()->odbc, sql, params.data(), (int)params.size()), 1)
            << sql << ": " << OdbcLastError(fs_.Rec()->odbc);
    }

    // What the sqlite3 client reads from the data source.
    std::string Sql(const std::string& sql) { return env_->Sqlite3(sql); }

    void AddContact(const char* userid, const char* contactid, const char* firstname, const char* lastname,
                    const char* phone, const char* email, const char* used = "yes", const char* fax = "",
                    const char* gender = "")
    {
        Exec("INSERT INTO contact (userid, contactid, firstname1, lastname1, phone_int, email, used, phone_fax, "
             "gender) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {userid, contactid, firstname, lastname, phone, email, used, fax, gender});
    }

    // Log lines written since the test began.
    std::string NewLog() const
    {
        std::string all = testenv::LogText();
        return all.size() > logMark_ ? all.substr(logMark_) : "";
    }

    // A spooled mail as Python's email package reads it: one "key: value" line each
    // for subject, to, the part structure, content ids and file names, then the
    // decoded text and HTML parts.
    std::map<std::string, std::string> ParseMail(const std::string& path)
    {
        std::string script = dir_ + "parsemail.py";
        testenv::WriteFile(script, R"PY(
import email, email.policy, sys
msg = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)
def tree(p):
    if p.is_multipart():
        return p.get_content_type() + '(' + ','.join(tree(c) for c in p.iter_parts()) + ')'
    name = p.get_filename()
    return p.get_content_type() + ('[' + name + ']' if name else '')
out = {'subject': str(msg['subject']), 'to': str(msg['to']), 'tree': tree(msg)}
ids, files = [], []
for p in msg.walk():
    if p.is_multipart():
        continue
    if p['content-id']:
        ids.append(p['content-id'])
    ctype = p.get_content_type()
    if ctype in ('text/plain', 'text/html'):
        out[ctype] = p.get_payload(decode=True).decode(p.get_content_charset())
        out[ctype + '-charset'] = p.get_content_charset()
    elif p.get_filename():
        data = p.get_payload(decode=True)
        open(sys.argv[2] + '/' + p.get_filename(), 'wb').write(data)
        files.append(p.get_filename() + ':' + str(len(data)))
out['content-ids'] = ' '.join(ids)
out['files'] = ' '.join(files)
for k, v in out.items():
    sys.stdout.write(k + '\x1f' + v.replace('\x1e', '') + '\x1e')
)PY");
        std::string outDir = dir_ + "parsed";
        mkdir(outDir.c_str(), 0700);
        int rc = -1;
        // Debian's own interpreter when it is there: a version-manager shim costs seconds.
        std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        std::string text = testenv::Shell(python + " '" + script + "' '" + path + "' '" + outDir + "'", &rc);
        EXPECT_EQ(rc, 0) << text;
        std::map<std::string, std::string> m;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\x1e', at);
            if (end == std::string::npos)
                break;
            std::string item = text.substr(at, end - at);
            size_t sep = item.find('\x1f');
            if (sep != std::string::npos)
                m[item.substr(0, sep)] = item.substr(sep + 1);
            at = end + 1;
        }
        return m;
    }

    dbtest::DbEnv* env_ = nullptr;
    fakeserver::FakeServer fs_;
    std::string dir_, recordDir_, faxDir_, mailDir_;
    std::map<std::string, std::string> savedConfig_;
    size_t logMark_ = 0;
};

// A contact record made in the test.
inline ContactRecord Contact(const char* userid, const char* phone, const char* email, const char* lastname = "",
                             const char* contactid = "")
{
    ContactRecord c{};
    snprintf(c.userid, sizeof c.userid, "%s", userid);
    snprintf(c.phone_int, sizeof c.phone_int, "%s", phone);
    snprintf(c.email, sizeof c.email, "%s", email);
    snprintf(c.lastname1, sizeof c.lastname1, "%s", lastname);
    snprintf(c.contactid, sizeof c.contactid, "%s", contactid);
    return c;
}

// The names in a folder, sorted, without the dot entries.
inline std::vector<std::string> FilesIn(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace supporttest
