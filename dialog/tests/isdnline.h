// What end-to-end tests of the call plug-ins share: the real orva with the ISDN adapter
// on the CAPI simulator and a SQLite data source made by the set-up script, and the
// prompts a party heard, read back from the line.
//
// Shell, Quote, LineValues, MakeDataSource and Sql serve the end-to-end tests on the
// simaudio line too.
//
// Every prompts row reads as its label here, and each label has a recorded prompt that
// is one run of a sample value of its own (a value the A-law line carries unchanged).
// Decoding the runs of the audio the simulator received on a call gives the labels
// that party heard, in order.
#pragma once
#include "helper_e2e.h"

#include "audioformat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace isdnline {

inline std::string Shell(const std::string& cmd, int* rc = nullptr)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p) {
        char buf[512];
        while (fgets(buf, sizeof buf, p))
            out += buf;
        int st = pclose(p);
        if (rc)
            *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    } else if (rc) {
        *rc = -1;
    }
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

inline std::string Quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Sample values the A-law line carries unchanged and that are loud enough to tell
// apart, quiet ones first.
inline std::vector<int16_t> LineValues()
{
    std::set<int16_t> vals;
    for (int code = 0; code < 256; ++code) {
        int16_t v = AlawToPcm((uint8_t)code);
        if (std::abs(v) >= 100)
            vals.insert(v);
    }
    std::vector<int16_t> ordered(vals.begin(), vals.end());
    std::sort(ordered.begin(), ordered.end(), [](int16_t a, int16_t b) {
        return std::abs(a) < std::abs(b) || (std::abs(a) == std::abs(b) && a < b);
    });
    return ordered;
}

// A sample value per name (labels and the digits 0 to 9).
class Signatures {
public:
    explicit Signatures(const std::vector<std::string>& names)
    {
        std::vector<int16_t> ordered = LineValues();
        size_t next = 0;
        for (const std::string& n : names) {
            value_[n] = ordered[next];
            name_[ordered[next++]] = n;
        }
    }
    // Writes each name's prompt (200 samples) into the folder of recorded prompts.
    void WritePrompts(const std::string& folder) const
    {
        for (const auto& [n, v] : value_) {
            std::string run;
            for (int i = 0; i < 200; ++i)
                run.append((const char*)&v, 2);
            E2eWriteFile(folder + "/" + n + ".pcm", run);
        }
    }
    // The names in the line bytes (bit-reversed A-law) a party received.
    std::vector<std::string> Decode(const std::string& line) const
    {
        std::vector<int16_t> s(line.size());
        for (size_t i = 0; i < line.size(); ++i)
            s[i] = AlawToPcm(BitReverseByte((uint8_t)line[i]));
        std::vector<std::string> out;
        for (size_t i = 0; i < s.size();) {
            size_t j = i;
            while (j < s.size() && s[j] == s[i])
                ++j;
            size_t len = j - i;
            auto hit = name_.find(s[i]);
            if (len >= 100 && hit != name_.end())
                for (size_t k = 0; k < std::max<size_t>(1, (len + 100) / 200); ++k)
                    out.push_back(hit->second);
            i = j;
        }
        return out;
    }

private:
    std::map<std::string, int16_t> value_;
    std::map<int16_t, std::string> name_;
};

inline std::string Join(const std::vector<std::string>& v)
{
    std::string out;
    for (const std::string& x : v)
        out += (out.empty() ? "" : " ") + x;
    return out;
}

// True when the names appear in this order, one right after the other.
inline bool HasSeq(const std::vector<std::string>& heard, const std::vector<std::string>& seq)
{
    return std::search(heard.begin(), heard.end(), seq.begin(), seq.end()) != heard.end();
}

// The SQLite data source db of the server's folder, made by the set-up script with
// its schema and first rows; the script's output. The ODBC settings it writes are in
// the test's folder, so the caller unsets ODBCSYSINI and ODBCINI when done.
inline std::string MakeDataSource(E2eServer& s, const std::string& db)
{
    std::string odbc = s.f.root + "/odbc";
    std::filesystem::create_directories(odbc);
    E2eWriteFile(odbc + "/odbcinst.ini", "");
    setenv("ODBCSYSINI", odbc.c_str(), 1);
    setenv("ODBCINI", (odbc + "/odbc.ini").c_str(), 1);
    return Shell(s.f.program + "/schema/orva-dbsetup sqlite --database " + db + " --odbcini " + odbc +
                 "/odbc.ini --dsn orva 2>&1");
}

// Runs one statement on the data source db; its output. A failing statement fails the test.
inline std::string Sql(const std::string& db, const std::string& sql)
{
    int rc = 0;
    std::string out = Shell("sqlite3 -cmd '.timeout 5000' " + db + " " + Quote(sql) + " 2>&1", &rc);
    if (rc != 0)
        ADD_FAILURE() << sql << ": " << out;
    return out;
}

// The server on the simulated ISDN line with its data source.
struct Line {
    E2eServer s;
    std::string db;

    // Program folder, data source (schema, first rows, every prompt reading as its
    // label, the dial prefixes of a line without an outside-line prefix) and the
    // recorded prompts of the names.
    void Create(const Signatures& sig)
    {
        s.isdn = true;
        s.Create();
        db = s.f.root + "/orva.db";
        MakeDataSource(s, db);
        Sql("UPDATE prompts SET text = label");
        // No outside-line prefix; international calls begin with 00.
        Sql("UPDATE config SET value = '00' WHERE label = 'number_cc_prefix'");
        sig.WritePrompts(s.f.root + "/pcm/static");
    }
    void Destroy()
    {
        s.Destroy();
        unsetenv("ODBCSYSINI");
        unsetenv("ODBCINI");
    }
    std::string Sql(const std::string& sql) { return isdnline::Sql(db, sql); }
    // One field of the simulator's line for a call ("" when unknown).
    std::string Field(int call, const std::string& key) { return s.CapiField(call, key); }
    // Ids of the simulator's outgoing calls, in the order they were placed.
    std::vector<int> Outgoing()
    {
        std::vector<int> out;
        std::stringstream ss(s.Capi("calls"));
        for (std::string l; std::getline(ss, l);)
            if (l.rfind("call ", 0) == 0 && l.find(" dir=out ") != std::string::npos)
                out.push_back(atoi(l.c_str() + 5));
        return out;
    }
    int Offer(const std::string& args) { return s.CapiOffer(args); }
    // What the party of the call heard so far.
    std::vector<std::string> Heard(int call, const Signatures& sig)
    {
        std::string file = s.f.root + "/heard.raw";
        s.Capi("save " + std::to_string(call) + " " + file);
        std::ifstream f(file, std::ios::binary);
        std::stringstream b;
        b << f.rdbuf();
        return sig.Decode(b.str());
    }
    bool WaitHeard(int call, const Signatures& sig, const std::vector<std::string>& seq, unsigned ms = 30000)
    {
        return E2eWait([&] { return HasSeq(Heard(call, sig), seq); }, ms);
    }
    // Waits until the dialog name finished n times in all.
    bool Finished(const std::string& name, int n)
    {
        return E2eWait([&] { return E2eCount(s.Log(), "dialog " + name + " finished") >= n; }, 30000);
    }
    // The server's log and the simulator's calls and faults, for a failed test.
    void Show()
    {
        fprintf(stderr, "---- orva.log ----\n%s\n---- simulator ----\n%s\n%s\n", s.Log().c_str(),
                s.Capi("calls").c_str(), s.Capi("violations").c_str());
    }
    // The simulator judged every call: no protocol violation, nothing unanswered.
    bool CleanProtocol()
    {
        return s.Capi("violations") == "OK 0" && E2eWait([&] { return s.Capi("pending") == "OK"; }, 2000);
    }
};

}  // namespace isdnline
