// The import programs as the administration pages reach them: the staged pagein,
// promptload and soundload run by the real web server for requests curl sends, their
// results checked with the file-format checkers (tiffinfo, qpdf, pdfinfo, pngcheck,
// soxi). The edge cases the socket server cannot carry (a 4095-character text, an
// adapter that cannot be bound) run the programs directly with their environment.
#include "web/http_server.h"
#include "profile.h"
#include "testenv.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string kStage = ORVA_STAGE_DIR;
const std::string kCgiBin = kStage + "/cgi-bin/";

std::string ShellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (char ch : text)
        quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return quoted + "'";
}

// Names in a folder, without "." and "..", and without what others keep in the
// temporary folder: the lock of silenced logging, and the runtime folder that the
// sound-server client under the speech library makes there.
std::vector<std::string> Names(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 &&
                strcmp(e->d_name, "MutexNoLog") != 0 && strncmp(e->d_name, "pulse-", 6) != 0)
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// A PDF document of pages with a heading and boxes, written with cairo.
void MakePdf(const std::string& path, int pages)
{
    cairo_surface_t* s = cairo_pdf_surface_create(path.c_str(), 595, 842);
    cairo_t* cr = cairo_create(s);
    for (int i = 0; i < pages; i++) {
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(cr, 28);
        cairo_move_to(cr, 60, 100);
        std::string title = "Seite " + std::to_string(i + 1);
        cairo_show_text(cr, title.c_str());
        cairo_rectangle(cr, 60, 150 + 40 * i, 300, 80);
        cairo_fill(cr);
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(s);
}

struct Reply {
    int status = 0;
    std::string head, body;
};

struct CgiApps : ::testing::Test {
    static std::string dir, upload, faxOut, faxIn, pcmStatic, pcmRecord, pcmDynamic, www, outside;
    static int port;

    static void SetUpTestSuite()
    {
        dir = testenv::ProgramFolder("cgiapps-");
        upload = dir + "upload/";
        faxOut = dir + "fax.out/";
        faxIn = dir + "fax.in/";
        pcmStatic = dir + "pcm/static/";
        pcmRecord = dir + "pcm/record/";
        pcmDynamic = dir + "pcm/dynamic/";
        www = dir + "www/";
        outside = dir + "outside/";
        for (const std::string& d : {upload, faxOut, faxIn, pcmStatic, pcmRecord, pcmDynamic, www, outside})
            ASSERT_EQ(testenv::ShellStatus("mkdir -p " + d), 0);
        // Uploads lie in the private temporary folder, which the programs inherit.
        setenv("TMPDIR", upload.c_str(), 1);
        port = testenv::LowFreePort();
        ASSERT_NE(port, 0);
        ProfileWriteString("http00", "docroot", www.c_str());
        ProfileWriteInt("http00", "port", port);
        ProfileWriteBool("http", "online", 1);
        ProfileWriteString("http", "cgi-bin", kCgiBin.c_str());
        ProfileWriteString("http", "php-cgi", "/usr/bin/php-cgi");
        ProfileWriteString("spool", "fax.in", faxIn.c_str());
        ProfileWriteString("spool", "fax.out", faxOut.c_str());
        ProfileWriteString("tts", "pcm_static", pcmStatic.c_str());
        ProfileWriteString("tts", "pcm_record", pcmRecord.c_str());
        ProfileWriteString("tts", "pcm_dynamic", pcmDynamic.c_str());
        ProfileWriteString("tts", "dll", (kStage + "/espeak.oba").c_str());
        ASSERT_EQ(HttpStart(), 1);
    }
    static void TearDownTestSuite()
    {
        HttpStop();
        for (int i = 0; i < 500 && HttpConnectionCount() > 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void TearDown() override
    {
        for (const std::string& d : {upload, faxOut, faxIn, pcmStatic, pcmRecord, outside})
            testenv::ShellStatus("rm -rf " + d + "* " + d + ".[!.]*");
    }

    // GET of a program with its parameters URL-encoded by curl.
    static Reply Get(const std::string& program, const std::vector<std::pair<std::string, std::string>>& params)
    {
        std::string cmd = "curl -sS -G -o " + dir + "body -D " + dir + "head -w '%{http_code}'";
        for (const auto& p : params)
            cmd += " --data-urlencode " + ShellQuote(p.first + "=" + p.second);
        cmd += " http://127.0.0.1:" + std::to_string(port) + "/cgi-bin/" + program;
        Reply r;
        r.status = atoi(testenv::Shell(cmd).c_str());
        r.head = testenv::ReadFile(dir + "head");
        r.body = testenv::ReadFile(dir + "body");
        unlink((dir + "head").c_str());
        unlink((dir + "body").c_str());
        return r;
    }

    // Runs a staged program directly with only the given environment; its output, and
    // its exit code in rc.
    static std::string Run(const std::string& program, const std::vector<std::string>& env, int* rc)
    {
        std::string cmd = "env -i TMPDIR=" + ShellQuote(upload) + " ORVA_APPDATA=" + ShellQuote(dir);
        for (const std::string& e : env)
            cmd += " " + ShellQuote(e);
        cmd += " " + kCgiBin + program + " </dev/null";
        return testenv::Shell(cmd, rc);
    }

    static std::string Check(const std::string& command, int* rc = nullptr)
    {
        return testenv::Shell(command + " 2>&1", rc);
    }
};

std::string CgiApps::dir, CgiApps::upload, CgiApps::faxOut, CgiApps::faxIn, CgiApps::pcmStatic,
    CgiApps::pcmRecord, CgiApps::pcmDynamic, CgiApps::www, CgiApps::outside;
int CgiApps::port;

std::string Header(const std::string& head, const std::string& name)
{
    size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return std::string();
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

}  // namespace

TEST_F(CgiApps, UploadedDocumentsBecomeFaxPages)
{
    MakePdf(upload + "brief.pdf", 3);
    // The rendered pages land beside dest, reached through the virtual fax folder; the
    // browser goes back to the page with the page count added.
    Reply r = Get("pagein.exe", {{"file", upload + "brief.pdf"}, {"dest", "/fax.out/brief.tif"},
                                 {"redir", "/faxe.html"}});
    ASSERT_EQ(r.status, 302) << r.head << r.body;
    std::string location = Header(r.head, "location");
    EXPECT_EQ(location.rfind("/faxe.html?", 0), 0u) << location;
    EXPECT_GE(location.size(), 8u);
    EXPECT_EQ(location.substr(location.size() - 8), "&pages=3") << location;

    int rc = -1;
    std::string out = Check("tiffinfo " + faxOut + "brief.tif", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(testenv::CountOf(out, "TIFF Directory at offset"), 3u) << out;
    out = Check("qpdf --check " + faxOut + "brief.pdf", &rc);
    EXPECT_EQ(rc, 0) << out;
    std::string pdfinfo = Check("pdfinfo " + faxOut + "brief.pdf");
    size_t pagesAt = pdfinfo.find("Pages:");
    ASSERT_NE(pagesAt, std::string::npos) << pdfinfo;
    EXPECT_EQ(atoi(pdfinfo.c_str() + pagesAt + 6), 3) << pdfinfo;
    out = Check("pngcheck " + faxOut + "brief.png", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(testenv::ReadFile(faxOut + "brief.sff").substr(0, 4), "Sfff");
    // The upload and the rendering are gone from the temporary folder.
    EXPECT_EQ(Names(upload), std::vector<std::string>{});

    // A TIFF document is taken as it is; without redir the answer is a short page.
    ASSERT_EQ(testenv::ShellStatus("cp " + faxOut + "brief.tif " + upload + "scan.tif"), 0);
    r = Get("pagein.exe", {{"file", upload + "scan.tif"}, {"dest", faxIn + "scan.tif"}});
    EXPECT_EQ(r.status, 200) << r.head << r.body;
    EXPECT_NE(r.body.find("<h4>Upload erfolgreich</h4>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("Zur\xC3\xBC" "ck</a>"), std::string::npos) << r.body;
    out = Check("tiffinfo " + faxIn + "scan.tif", &rc);
    EXPECT_EQ(testenv::CountOf(out, "TIFF Directory at offset"), 3u) << out;
}

TEST_F(CgiApps, PageinRefusesWhatItMustNotTouch)
{
    MakePdf(dir + "secret.pdf", 1);
    // The uploads, made again for every request: a program that took one removes it.
    auto uploads = [&] {
        testenv::WriteFile(upload + "doc.pdf", testenv::ReadFile(dir + "secret.pdf"));
        testenv::WriteFile(upload + "notes.txt", "just text\n");
        testenv::WriteFile(upload + "broken.pdf", "%PDF-1.4\nnothing of a document\n");
        unlink((upload + "link.pdf").c_str());
        return symlink((dir + "secret.pdf").c_str(), (upload + "link.pdf").c_str()) == 0;
    };
    ASSERT_EQ(symlink(outside.c_str(), (faxOut + "elsewhere").c_str()), 0);
    ASSERT_EQ(symlink((outside + "target.tif").c_str(), (faxOut + "planted.tif").c_str()), 0);
    const std::string doc = upload + "doc.pdf";
    const std::string bad = "Systemfehler: Parameter ";
    struct Case {
        std::vector<std::pair<std::string, std::string>> params;
        std::string message;
    } cases[] = {
        {{{"dest", "/fax.out/a.tif"}}, bad + "'file' fehlt"},
        {{{"file", doc}}, bad + "'dest' fehlt"},
        {{{"file", "/etc/passwd"}, {"dest", "/fax.out/a.tif"}}, bad + "'file' ist ung\xC3\xBCltig"},
        {{{"file", upload + "../secret.pdf"}, {"dest", "/fax.out/a.tif"}}, bad + "'file' ist ung\xC3\xBCltig"},
        {{{"file", upload + "link.pdf"}, {"dest", "/fax.out/a.tif"}}, bad + "'file' ist ung\xC3\xBCltig"},
        {{{"file", doc}, {"dest", outside + "a.tif"}}, bad + "'dest' ist ung\xC3\xBCltig"},
        {{{"file", doc}, {"dest", faxOut + "../outside/a.tif"}}, bad + "'dest' ist ung\xC3\xBCltig"},
        {{{"file", doc}, {"dest", "/fax.out/../outside/a.tif"}}, bad + "'dest' ist ung\xC3\xBCltig"},
        {{{"file", doc}, {"dest", "/fax.out/elsewhere/a.tif"}}, bad + "'dest' ist ung\xC3\xBCltig"},
        {{{"file", doc}, {"dest", "/fax.out/planted.tif"}}, bad + "'dest' ist ung\xC3\xBCltig"},
        {{{"file", doc}, {"dest", pcmRecord + "a.tif"}}, bad + "'dest' ist ung\xC3\xBCltig"},
        {{{"file", doc}, {"dest", "/fax.out/a.tif"}, {"redir", "http://evil.example/"}},
         bad + "'redir' ist ung\xC3\xBCltig"},
        {{{"file", doc}, {"dest", "/fax.out/a.tif"}, {"redir", "//evil.example/x"}},
         bad + "'redir' ist ung\xC3\xBCltig"},
        {{{"file", doc}, {"dest", "/fax.out/a.tif"}, {"redir", "/ok\r\nSet-Cookie: a=1"}},
         bad + "'redir' ist ung\xC3\xBCltig"},
        {{{"file", upload + "notes.txt"}, {"dest", "/fax.out/a.tif"}},
         "Faxumwandlung fehlgeschlagen: F\xC3\xBCr den angegebenen Dokumententyp ist kein geeignetes Programm "
         "installiert"},
        {{{"file", upload + "broken.pdf"}, {"dest", "/fax.out/a.tif"}}, "Faxumwandlung fehlgeschlagen"},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const auto& p : c.params)
            what += p.first + "=" + p.second + " ";
        ASSERT_TRUE(uploads());
        Reply r = Get("pagein.exe", c.params);
        EXPECT_EQ(r.status, 500) << what << r.head;
        EXPECT_NE(r.body.find("<h4>" + c.message + "</h4>"), std::string::npos) << what << r.body;
        EXPECT_TRUE(Header(r.head, "Set-Cookie").empty()) << what;
    }
    // Nothing was written outside, nor a page of a refused request in the fax folders.
    EXPECT_TRUE(Names(outside).empty());
    std::vector<std::string> left = Names(faxOut);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"elsewhere", "planted.tif"}));
    EXPECT_TRUE(Names(faxIn).empty());
    // A file outside the upload folder is never removed; no rendering folder stays.
    EXPECT_TRUE(testenv::ReadFile(dir + "secret.pdf").rfind("%PDF", 0) == 0);
    for (const std::string& n : Names(upload))
        EXPECT_EQ(n.find("pagein"), std::string::npos) << n;
    // A refused or failed conversion of an accepted upload removes it too.
    ASSERT_TRUE(uploads());
    Get("pagein.exe", {{"file", upload + "broken.pdf"}, {"dest", "/fax.out/a.tif"}});
    EXPECT_FALSE(testenv::ReadFile(upload + "doc.pdf").empty());
    EXPECT_TRUE(testenv::ReadFile(upload + "broken.pdf").empty());
}

TEST_F(CgiApps, SpokenPromptsAreStoredAndPreviewed)
{
    // Stored as a prompt in the folder of recorded prompts, reached as /record/.
    Reply r = Get("promptload.exe", {{"text", "Guten Tag, hier spricht die Ansage."}, {"tts", "generate"},
                                     {"dest", "/record/ansage.wav"}, {"redir", "/ansagen.html"}});
    ASSERT_EQ(r.status, 302) << r.head << r.body;
    std::string location = Header(r.head, "location");
    EXPECT_EQ(location.rfind("/ansagen.html?", 0), 0u) << location;
    EXPECT_NE(location.find("&tts=generate"), std::string::npos) << location;
    EXPECT_EQ(location.substr(location.size() - 13), "&tts=generate") << location;
    int rc = -1;
    std::string info = Check("soxi " + pcmRecord + "ansage.wav", &rc);
    EXPECT_EQ(rc, 0) << info;
    EXPECT_NE(info.find("Channels       : 1"), std::string::npos) << info;
    EXPECT_NE(info.find("Sample Rate    : 8000"), std::string::npos) << info;
    EXPECT_NE(info.find("Precision      : 16-bit"), std::string::npos) << info;
    double seconds = atof(Check("soxi -D " + pcmRecord + "ansage.wav").c_str());
    EXPECT_GT(seconds, 1.0) << info;

    // A raw prompt without redir: a short page, 16-bit samples at 8 kHz.
    r = Get("promptload.exe", {{"text", "Willkommen"}, {"tts", "Generate"}, {"dest", pcmStatic + "willkommen.pcm"}});
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_NE(r.body.find("<h4>Vorgang erfolgreich</h4>"), std::string::npos) << r.body;
    std::string raw = testenv::ReadFile(pcmStatic + "willkommen.pcm");
    EXPECT_GT(raw.size(), 4000u);
    EXPECT_EQ(raw.size() % 2, 0u);
    EXPECT_NE(raw.substr(0, 4), "RIFF");

    // The preview (tts in capitals) comes back as a WAV attachment.
    r = Get("promptload.exe", {{"text", "Probe"}, {"tts", "TEST"}});
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(Header(r.head, "content-type"), "audio/wav") << r.head;
    EXPECT_EQ(Header(r.head, "content-disposition"), "attachment; filename=\"preview.wav\"") << r.head;
    testenv::WriteFile(outside + "preview.wav", r.body);
    info = Check("soxi " + outside + "preview.wav", &rc);
    EXPECT_EQ(rc, 0) << info;
    EXPECT_NE(info.find("Sample Rate    : 8000"), std::string::npos) << info;
    // The speech and the preview were temporary files: none is left.
    EXPECT_EQ(Names(upload), std::vector<std::string>{});
}

TEST_F(CgiApps, PromptloadRefusals)
{
    const std::string bad = "Systemfehler: Parameter ";
    struct Case {
        std::vector<std::pair<std::string, std::string>> params;
        std::string message;
    } cases[] = {
        {{{"tts", "generate"}, {"dest", "/record/a.pcm"}}, bad + "'text' fehlt"},
        {{{"text", "Hallo"}}, bad + "'tts' fehlt"},
        {{{"text", "Hallo"}, {"tts", "speak"}}, bad + "'tts' ist unbekannt"},
        {{{"text", "Hallo"}, {"tts", "generate"}}, bad + "'dest' fehlt"},
        {{{"text", "Hallo"}, {"tts", "generate"}, {"dest", "/fax.out/a.pcm"}}, bad + "'dest' ist ung\xC3\xBCltig"},
        {{{"text", "Hallo"}, {"tts", "generate"}, {"dest", pcmDynamic + "a.pcm"}},
         bad + "'dest' ist ung\xC3\xBCltig"},
        {{{"text", "Hallo"}, {"tts", "generate"}, {"dest", "/record/../../outside/a.pcm"}},
         bad + "'dest' ist ung\xC3\xBCltig"},
        {{{"text", "Hallo"}, {"tts", "generate"}, {"dest", "/record/"}}, bad + "'dest' ist ung\xC3\xBCltig"},
        {{{"text", "Hallo"}, {"tts", "generate"}, {"dest", "/record/a.pcm"}, {"redir", "javascript:alert(1)"}},
         bad + "'redir' ist ung\xC3\xBCltig"},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const auto& p : c.params)
            what += p.first + "=" + p.second + " ";
        Reply r = Get("promptload.exe", c.params);
        EXPECT_EQ(r.status, 400) << what << r.head;
        EXPECT_NE(r.body.find("<h4>" + c.message + "</h4>"), std::string::npos) << what << r.body;
    }
    EXPECT_TRUE(Names(outside).empty());
    EXPECT_TRUE(Names(pcmRecord).empty());
    EXPECT_EQ(Names(upload), std::vector<std::string>{});
}

TEST_F(CgiApps, PromptloadTextLimitAndAdapterBinding)
{
    const std::string obp = std::string("OBP_FILENAME=") + ProfileGetFileName();
    // 4095 characters pass the length check (the unknown tts then stops the run before
    // anything is spoken); 4096 are too long. Umlauts count as one character each.
    // Every failure is an error page with an error status.
    const std::string badRequest = "status: 400 Bad Request\n", failed = "status: 500 Internal Server Error\n";
    int rc = -1;
    std::string text4095 = std::string(4093, 'a') + "\xC3\xA4\xC3\xB6";
    std::string out = Run("promptload.exe", {obp, "text=" + text4095, "tts=none"}, &rc);
    EXPECT_EQ(out.rfind(badRequest, 0), 0u) << out;
    EXPECT_NE(out.find("<h4>Systemfehler: Parameter 'tts' ist unbekannt</h4>"), std::string::npos) << out;
    out = Run("promptload.exe", {obp, "text=" + std::string(4095, 'a') + "\xC3\xA4", "tts=none"}, &rc);
    EXPECT_EQ(out.rfind(badRequest, 0), 0u) << out;
    EXPECT_NE(out.find("<h4>Systemfehler: Text zu lang</h4>"), std::string::npos) << out;
    EXPECT_EQ(rc, 0);
    out = Run("promptload.exe", {"text=Hallo", "tts=test"}, &rc);
    EXPECT_EQ(out.rfind(failed, 0), 0u) << out;
    EXPECT_NE(out.find("<h4>Systemfehler: Parameter 'OBP_FILENAME' fehlt</h4>"), std::string::npos) << out;

    // Adapters named by a profile of their own.
    testenv::WriteFile(outside + "not-a-library.oba", "plain text\n");
    struct Case {
        std::string dll;
        std::string message;
    } cases[] = {
        {"", "TTS error: adapter not specified in config file"},
        {outside + "missing.oba", "TTS error: adapter not found"},
        {outside + "not-a-library.oba", "TTS error loading adapter"},
        {kStage + "/tools/libdocraster.so", "TTS error: function not found, incompatible adapter"},
    };
    for (const Case& c : cases) {
        std::string profile = outside + "tts.obp";
        testenv::WriteFile(profile, "[tts]\ndll=" + c.dll + "\n");
        out = Run("promptload.exe", {"OBP_FILENAME=" + profile, "text=Hallo", "tts=test"}, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out.rfind(failed + "content-type: text/html\n\n", 0), 0u) << c.dll << out;
        EXPECT_NE(out.find("<h4>Systemfehler: " + c.message + "</h4>"), std::string::npos) << c.dll << out;
    }
    // Through the web server the browser gets that status, for a preview and a prompt.
    ProfileWriteString("tts", "dll", (outside + "missing.oba").c_str());
    Reply r = Get("promptload.exe", {{"text", "Hallo"}, {"tts", "test"}});
    EXPECT_EQ(r.status, 500) << r.head;
    EXPECT_NE(r.body.find("<h4>Systemfehler: TTS error: adapter not found</h4>"), std::string::npos) << r.body;
    r = Get("promptload.exe", {{"text", "Hallo"}, {"tts", "generate"}, {"dest", "/record/a.pcm"}, {"redir", "/x.html"}});
    EXPECT_EQ(r.status, 500) << r.head;
    EXPECT_EQ(Header(r.head, "location"), "") << r.head;
    ProfileWriteString("tts", "dll", (kStage + "/espeak.oba").c_str());
    EXPECT_TRUE(Names(pcmRecord).empty());
    EXPECT_EQ(Names(upload), std::vector<std::string>{});
}

// soundload answers a page that runs it (its text and exit code), not a browser: the
// demo page's run through the web server is in DemoImportPageUploadsThroughTheImportPrograms.
TEST_F(CgiApps, WavUploadsBecomeTrimmedPrompts)
{
    // Two seconds of silence, one of tone, two of silence: 44.1 kHz stereo. Each
    // prompt keeps half a second of silence on each side of the tone.
    const std::string obp = "OBP_FILENAME=" + std::string(ProfileGetFileName());
    for (const std::string& dest : {pcmRecord + "ton.wav", pcmStatic + "ton.pcm"}) {
        int rc = -1;
        std::string made = Check("sox -n -r 44100 -c 2 -b 16 " + upload + "ton.wav synth 1 sine 440 pad 2 2", &rc);
        ASSERT_EQ(rc, 0) << made;
        std::string out = Run("soundload.exe", {obp, "file=" + upload + "ton.wav", "dest=" + dest}, &rc);
        EXPECT_EQ(out, "status: 200 OK\ncontent-type: text/plain; charset=utf-8\n\nOK") << dest;
        EXPECT_EQ(rc, 0) << dest;
        // The upload was taken and removed.
        EXPECT_EQ(Names(upload), std::vector<std::string>{});
    }
    int rc = -1;
    std::string info = Check("soxi " + pcmRecord + "ton.wav", &rc);
    EXPECT_EQ(rc, 0) << info;
    EXPECT_NE(info.find("Channels       : 1"), std::string::npos) << info;
    EXPECT_NE(info.find("Sample Rate    : 8000"), std::string::npos) << info;
    EXPECT_NE(info.find("Precision      : 16-bit"), std::string::npos) << info;
    double seconds = atof(Check("soxi -D " + pcmRecord + "ton.wav").c_str());
    EXPECT_NEAR(seconds, 2.0, 0.15) << info;
    // The raw prompt: 16-bit samples at 8 kHz, no header, the same length.
    std::string raw = testenv::ReadFile(pcmStatic + "ton.pcm");
    EXPECT_NE(raw.substr(0, 4), "RIFF");
    EXPECT_NEAR((double)raw.size(), 2.0 * 16000, 0.15 * 16000);
}

TEST_F(CgiApps, SoundloadAnswersAndExitCodes)
{
    const std::string obp = "OBP_FILENAME=" + std::string(ProfileGetFileName());
    int rc = -1;
    ASSERT_EQ(testenv::ShellStatus("sox -n -r 8000 -c 1 -b 16 " + dir + "fremd.wav synth 0.5 sine 300"), 0);
    auto uploads = [&] {
        testenv::WriteFile(upload + "kurz.wav", testenv::ReadFile(dir + "fremd.wav"));
        testenv::WriteFile(upload + "kein.wav", "no sound in here\n");
    };
    // An older prompt stays whole when the new one cannot be made.
    testenv::WriteFile(pcmRecord + "alt.pcm", "older prompt");
    const std::string bad = "Systemfehler: Parameter ";
    const std::string badRequest = "400 Bad Request", failed = "500 Internal Server Error";
    struct Case {
        std::vector<std::string> env;
        std::string status, text;
        int code;
    } cases[] = {
        {{obp, "dest=" + pcmRecord + "a.pcm"}, badRequest, bad + "'file' fehlt\n", 1},
        {{obp, "file=" + upload + "kurz.wav"}, badRequest, bad + "'dest' fehlt\n", 2},
        {{obp, "file=" + dir + "fremd.wav", "dest=" + pcmRecord + "a.pcm"}, badRequest,
         bad + "'file' ist ung\xC3\xBCltig\n", 1},
        {{obp, "file=/etc/passwd", "dest=" + pcmRecord + "a.pcm"}, badRequest, bad + "'file' ist ung\xC3\xBCltig\n", 1},
        {{obp, "file=" + upload + "kurz.wav", "dest=" + outside + "a.pcm"}, badRequest,
         bad + "'dest' ist ung\xC3\xBCltig\n", 2},
        {{obp, "file=" + upload + "kurz.wav", "dest=" + pcmRecord + "../../outside/a.pcm"}, badRequest,
         bad + "'dest' ist ung\xC3\xBCltig\n", 2},
        {{obp, "file=" + upload + "kein.wav", "dest=" + pcmRecord + "alt.pcm"}, failed,
         "Konvertierungs- oder Formatfehler\n", 3},
        {{obp, "FILE=" + upload + "kurz.wav", "Dest=" + pcmRecord + "neu.pcm"}, "200 OK", "OK", 0},
    };
    // Each text is the body of a CGI answer, which the web server passes on.
    for (const Case& c : cases) {
        uploads();
        std::string out = Run("soundload.exe", c.env, &rc);
        EXPECT_EQ(out, "status: " + c.status + "\ncontent-type: text/plain; charset=utf-8\n\n" + c.text)
            << c.env.back();
        EXPECT_EQ(rc, c.code) << c.env.back();
    }
    Reply r = Get("soundload.exe", {{"file", "/etc/passwd"}, {"dest", "/record/x.pcm"}});
    EXPECT_EQ(r.status, 400) << r.head;
    EXPECT_EQ(Header(r.head, "content-type"), "text/plain; charset=utf-8") << r.head;
    EXPECT_EQ(r.body, bad + "'file' ist ung\xC3\xBCltig\n") << r.head;
    EXPECT_EQ(testenv::ReadFile(pcmRecord + "alt.pcm"), "older prompt");
    std::vector<std::string> left = Names(pcmRecord);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"alt.pcm", "neu.pcm"}));
    EXPECT_TRUE(Names(outside).empty());
    EXPECT_FALSE(testenv::ReadFile(dir + "fremd.wav").empty());
}

TEST_F(CgiApps, DemoImportPageUploadsThroughTheImportPrograms)
{
    // The demo's page, as scripts/run installs it: a browser's upload, kept by the
    // page and handed to pagein, which sends the browser back with the page count.
    testenv::WriteFile(www + "import.php", testenv::ReadFile(std::string(ORVA_SOURCE_DIR) + "/scripts/demo-import.php"));
    MakePdf(outside + "brief.pdf", 2);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    int rc = -1;
    std::string page = testenv::Shell("curl -sS -L -F what=fax -F name=brief -F document=@" + outside +
                                          "brief.pdf " + base + "/import.php",
                                      &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(page.find("Fax mit 2 Seite(n) gespeichert."), std::string::npos) << page;
    std::string out = Check("tiffinfo " + faxOut + "brief.tif", &rc);
    EXPECT_EQ(testenv::CountOf(out, "TIFF Directory at offset"), 2u) << out;
    EXPECT_EQ(Check("qpdf --check " + faxOut + "brief.pdf >/dev/null; echo $?"), "0\n");

    // A WAV file through the page and soundload; a spoken text through promptload.
    ASSERT_EQ(testenv::ShellStatus("sox -n -r 16000 -c 1 -b 16 " + outside + "gruss.wav synth 1 sine 500 pad 1 1"), 0);
    page = testenv::Shell("curl -sS -F what=sound -F name=gruss -F sound=@" + outside + "gruss.wav " + base +
                          "/import.php");
    EXPECT_NE(page.find("Ansage gruss.pcm gespeichert."), std::string::npos) << page;
    EXPECT_NEAR((double)testenv::ReadFile(pcmRecord + "gruss.pcm").size(), 2.0 * 16000, 0.15 * 16000);
    page = testenv::Shell("curl -sS -L '" + base +
                          "/cgi-bin/promptload.exe?redir=/import.php&dest=/record/ansage.pcm&text=Guten+Tag&tts=generate'");
    EXPECT_NE(page.find("Ansage gespeichert."), std::string::npos) << page;
    EXPECT_GT(testenv::ReadFile(pcmRecord + "ansage.pcm").size(), 4000u);
    // Nothing of the uploads is left in the temporary folder.
    EXPECT_EQ(Names(upload), std::vector<std::string>{});
}
