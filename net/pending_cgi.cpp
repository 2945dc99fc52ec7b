// Stand-ins for the CGI runner and the database pages until they are merged: the
// name/value list works, every program and page is answered 500.
#include "cgi.h"
#include "dbpage.h"
#include "httputil.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

void NameValueInit(CgiVars* list)
{
    memset(list, 0, sizeof *list);
}

void NameValueFree(CgiVars* list)
{
    for (uint32_t i = 0; i < list->count; i++) {
        free(list->names[i]);
        free(list->values[i]);
    }
    free(list->names);
    free(list->values);
    free(list->sizes);
    memset(list, 0, sizeof *list);
}

void NameValueSet(CgiVars* list, const char* name, const void* value, uint32_t size)
{
    char* copy = nullptr;
    if (value) {
        size_t n = size ? size : strlen((const char*)value);
        copy = (char*)malloc(n + 1);
        memcpy(copy, value, n);
        copy[n] = 0;
    }
    for (uint32_t i = 0; i < list->count; i++)
        if (strcasecmp(list->names[i], name) == 0) {
            free(list->values[i]);
            list->values[i] = copy;
            list->sizes[i] = size;
            return;
        }
    uint32_t n = list->count + 1;
    list->names = (char**)realloc(list->names, n * sizeof(char*));
    list->values = (char**)realloc(list->values, n * sizeof(char*));
    list->sizes = (uint32_t*)realloc(list->sizes, n * sizeof(uint32_t));
    list->names[list->count] = strdup(name);
    list->values[list->count] = copy;
    list->sizes[list->count] = size;
    list->count = n;
}

void QueryStringParse(CgiVars*, const char*) {}
void CgiMapPathVars(CgiVars*) {}

int CgiRunProcess(int sock, SSL* tls, CgiVars*, const char* const*, const void*, size_t)
{
    return HttpSendError(sock, tls, nullptr, 500);
}

int RunDbPage(int sock, SSL* tls, int, CgiVars*, const char*)
{
    // The head is out already; the page answers with an empty body.
    return HttpSendError(sock, tls, nullptr, 500);
}
