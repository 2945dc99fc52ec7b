// promptload: speaks a text through the text-to-speech adapter the profile names
// ([tts] dll) and stores it as a prompt or sends it back as a WAV preview.
#include "cgiapps.h"

#include "audioformat.h"
#include "cgiapp.h"
#include "log.h"
#include "platform.h"
#include "process.h"
#include "profile.h"
#include "speechadapter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const kPromptFolderKeys[] = {"pcm_static", "pcm_record"};

// The adapter's four entry points this program uses.
struct TtsBinding {
    void* library;
    TtsInitFn TtsInit;
    TtsCloseFn TtsClose;
    TtsOutputFn TtsOutput;
    TtsAudiotypeFn TtsAudiotype;
};
TtsBinding g_tts;

// A failure is answered with an error status, so that nothing that reads the answer
// takes the error page for a prompt made: a request that names nothing usable is the
// caller's error; the web server's missing profile, an adapter or a conversion that
// fails are the server's.
const char* const kBadRequest = "400 Bad Request";
const char* const kFailed = "500 Internal Server Error";

void CgiErrorPage(const char* status, const char* message)
{
    printf("status: %s\n", status);
    printf("content-type: text/html\n\n");
    printf("<center>\n<h4>Systemfehler: %s</h4>\n", message);
    printf("<a href='javascript:history.back();'>Zur\xC3\xBC" "ck</a>\n</center>\n");
}

// Binds the adapter of [tts] dll once; NULL on success, else the message.
const char* TtsAdapterLoad()
{
    if (g_tts.library)
        return nullptr;
    char path[4096] = "";
    ProfileGetPath("tts", "dll", path, sizeof path);
    if (!path[0])
        return "TTS error: adapter not specified in config file";
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return "TTS error: adapter not found";
    uint32_t fileVersion = 0, productVersion = 0;
    if (FileVersion(path, &fileVersion, &productVersion) && productVersion < (3u << 16))
        return "TTS error: conflicting product and adapter versions";
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return "TTS error loading adapter";
    TtsBinding t{lib, (TtsInitFn)dlsym(lib, "TtsInit"), (TtsCloseFn)dlsym(lib, "TtsClose"),
                 (TtsOutputFn)dlsym(lib, "TtsOutput"), (TtsAudiotypeFn)dlsym(lib, "TtsAudiotype")};
    if (!t.TtsInit || !t.TtsClose || !t.TtsOutput || !t.TtsAudiotype) {
        dlclose(lib);
        return "TTS error: function not found, incompatible adapter";
    }
    g_tts = t;
    if (!g_tts.TtsInit())
        return "TTS error: failure to initialize adapter";
    return nullptr;
}

void TtsAdapterFree()
{
    if (!g_tts.library)
        return;
    g_tts.TtsClose();
    dlclose(g_tts.library);
    g_tts = TtsBinding{};
}

// Characters of a UTF-8 text (continuation bytes do not count).
size_t TextLength(const char* text)
{
    size_t n = 0;
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p)
        if ((*p & 0xC0) != 0x80)
            ++n;
    return n;
}

void SendFile(const std::string& path)
{
    printf("status: 200 OK\n");
    printf("content-type: audio/wav\n");
    printf("content-disposition: attachment; filename=\"preview.wav\"\n\n");
    fflush(stdout);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char block[4096];
    ssize_t n;
    while ((n = read(fd, block, sizeof block)) > 0)
        fwrite(block, 1, (size_t)n, stdout);
    close(fd);
}

// The run between reading the request and freeing the adapter.
void Answer()
{
    std::string query = CgiCleanText(getenv("QUERY_STRING"), 260);
    const char* redir = CgiParam("redir");
    const char* text = CgiParam("text");
    const char* obp = getenv("OBP_FILENAME");
    const char* tts = CgiParam("tts");
    if (!text || !*text) {
        CgiErrorPage(kBadRequest, "Parameter 'text' fehlt");
        return;
    }
    if (TextLength(text) >= 4096) {
        CgiErrorPage(kBadRequest, "Text zu lang");
        return;
    }
    if (!obp || !*obp) {
        CgiErrorPage(kFailed, "Parameter 'OBP_FILENAME' fehlt");
        return;
    }
    if (!tts || !*tts) {
        CgiErrorPage(kBadRequest, "Parameter 'tts' fehlt");
        return;
    }
    bool generate = strcasecmp(tts, "generate") == 0;
    if (!generate && strcasecmp(tts, "test") != 0) {
        CgiErrorPage(kBadRequest, "Parameter 'tts' ist unbekannt");
        return;
    }
    CgiUseProfile();
    LogSetMode(LOGMODE_OFF);
    // What the request names is checked before anything is spoken: a prompt goes only
    // into the prompt folders, a redirect only to a local page.
    std::string target;
    const char* dest = CgiParam("dest");
    if (generate) {
        if (!dest || !*dest) {
            CgiErrorPage(kBadRequest, "Parameter 'dest' fehlt");
            return;
        }
        if (!CgiTargetInside(dest, CgiFolders("tts", kPromptFolderKeys, 2), &target)) {
            CgiErrorPage(kBadRequest, "Parameter 'dest' ist ung\xC3\xBCltig");
            return;
        }
        if (redir && *redir && !CgiRedirValid(redir)) {
            CgiErrorPage(kBadRequest, "Parameter 'redir' ist ung\xC3\xBCltig");
            return;
        }
    }
    if (const char* why = TtsAdapterLoad()) {
        CgiErrorPage(kFailed, why);
        return;
    }

    CgiTempFiles temps;
    std::string speech = PlatformTempFolder();
    if (speech.empty()) {
        CgiErrorPage(kFailed, "Fehler beim Erzeugen der Sprachausgabe");
        return;
    }
    speech += "VM_XXXXXX";
    int fd = mkstemp(speech.data());
    if (fd < 0) {
        CgiErrorPage(kFailed, "Fehler beim Erzeugen der Sprachausgabe");
        return;
    }
    close(fd);
    temps.paths.push_back(speech);
    if (!g_tts.TtsOutput(text, speech.c_str())) {
        CgiErrorPage(kFailed, "Fehler beim Erzeugen der Sprachausgabe");
        return;
    }
    uint32_t type = g_tts.TtsAudiotype();

    if (generate) {
        if (!CgiConvertPrompt(target, speech.c_str(), type, 0)) {
            CgiErrorPage(kFailed, "Fehler beim Konvertieren der TTS-Ausgabe");
            return;
        }
        if (redir && *redir) {
            printf("status: 302 Found\n");
            printf("location: %s?%s&tts=generate\n\n", redir, query.c_str());
        } else {
            printf("status: 200 OK\n");
            printf("content-type: text/html\n\n");
            printf("<center>\n<h4>Vorgang erfolgreich</h4>\n");
            printf("<a href='javascript:history.back();'>Zur\xC3\xBC" "ck</a>\n</center>\n");
        }
        return;
    }
    // The preview: a WAV header is written because the name ends in "wav".
    std::string wav = speech + ".wav";
    temps.paths.push_back(wav);
    if (!AudioFileConvert(wav.c_str(), 0x0108, speech.c_str(), type)) {
        CgiErrorPage(kFailed, "Fehler beim Konvertieren der TTS-Ausgabe");
        return;
    }
    SendFile(wav);
}

}  // namespace

int PromptLoadMain()
{
    CgiDrainInput();
    Answer();
    TtsAdapterFree();
    fflush(stdout);
    return 0;
}
