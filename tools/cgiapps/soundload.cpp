// soundload: an uploaded WAV file becomes a prompt (16-bit linear, 8 kHz) with its
// leading and trailing silence cut down to half a second.
#include "cgiapps.h"

#include "cgiapp.h"

#include <cstdio>
#include <string>

namespace {

const char* const kPromptFolderKeys[] = {"pcm_static", "pcm_record"};

// A CGI answer with the text as its body, so that the web server can pass it on; the
// exit code tells the same to a page that runs the program itself.
int Answer(const char* status, const char* text, int code)
{
    printf("status: %s\ncontent-type: text/plain; charset=utf-8\n\n%s", status, text);
    fflush(stdout);
    return code;
}

const char* const kBadRequest = "400 Bad Request";

}  // namespace

int SoundLoadMain()
{
    CgiDrainInput();
    const char* file = CgiParam("file");
    const char* dest = CgiParam("dest");
    if (!file || !*file)
        return Answer(kBadRequest, "Systemfehler: Parameter 'file' fehlt\n", 1);
    if (!dest || !*dest)
        return Answer(kBadRequest, "Systemfehler: Parameter 'dest' fehlt\n", 2);
    CgiUseProfile();
    // Only an uploaded file is read, and only the prompt folders are written.
    if (!CgiFileInside(file, CgiUploadFolder()))
        return Answer(kBadRequest, "Systemfehler: Parameter 'file' ist ung\xC3\xBCltig\n", 1);
    // The upload was made for this request and is left to this program.
    CgiTempFiles temps;
    temps.paths.push_back(file);
    std::string target;
    if (!CgiTargetInside(dest, CgiFolders("tts", kPromptFolderKeys, 2), &target))
        return Answer(kBadRequest, "Systemfehler: Parameter 'dest' ist ung\xC3\xBCltig\n", 2);
    if (!CgiConvertPrompt(target, file, 0, 1500))
        return Answer("500 Internal Server Error", "Konvertierungs- oder Formatfehler\n", 3);
    return Answer("200 OK", "OK", 0);
}
