// HTTP dates and .htaccess rules (net/httputil). The first byte chooses: even, the rest
// is a date (If-Modified-Since), which must survive being written and read again; odd,
// the first line is a request URL and the rest a .htaccess file, asked for its rewrite,
// charset and error document.
#include <cstring>
#include <string>

#include "fuzzsupport.h"
#include "web/httputil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    std::string rest((const char*)data + 1, size - 1);
    if (data[0] % 2 == 0) {
        uint64_t t = HttpParseDate(rest.c_str());
        if (t) {
            char text[64];
            HttpFormatFileTime(t, text, sizeof text);
            FUZZ_CHECK(HttpParseDate(text) == t, std::string("date does not survive: ") + text);
        }
        return 0;
    }
    size_t nl = rest.find('\n');
    std::string url = rest.substr(0, nl);
    if (url.size() > 1023)
        return 0;  // the web servers take no longer URL
    std::string htaccess = nl == std::string::npos ? "" : rest.substr(nl + 1);
    std::string path = FuzzWriteFile(".htaccess", htaccess);
    char result[1024];
    if (HtaccessRewrite(path.c_str(), url.c_str(), result, sizeof result))
        FUZZ_CHECK(strlen(result) < sizeof result, "rewrite overflow");
    char charset[64];
    HtaccessCharset(path.c_str(), url.c_str(), charset, sizeof charset);
    HtaccessErrorDocument(path.c_str(), 404, result, sizeof result);
    return 0;
}
