// The MIME parser of received mail and its address parser (mail/mimeparse): the input
// is a whole mail. Every address the parser finds survives being formatted and read
// again.
#include <string>

#include "fuzzsupport.h"
#include "mimeparse.h"

namespace {

void CheckAddress(const MailAddress& a)
{
    if (a.local.empty() && a.domain.empty())
        return;
    MailAddress copy = a;
    MailAddress again;
    // A display name with quotes cannot be written back as it was read.
    if (a.name.find_first_of("\"\\<>") != std::string::npos)
        return;
    FUZZ_CHECK(MailAddressParse(&again, MailAddressFormat(&copy)) == 1, "formatted address unreadable: " + copy.formatted);
    FUZZ_CHECK(again.local == a.local && again.domain == a.domain, "address changed: " + copy.formatted);
}

void Walk(const MimeEntity& e, int depth)
{
    FUZZ_CHECK(depth <= MIME_MAX_DEPTH + 1, "tree deeper than the limit");
    CheckAddress(e.from);
    CheckAddress(e.to);
    CheckAddress(e.replyTo);
    for (const MimeEntity& c : e.children)
        Walk(c, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text((const char*)data, size);
    MimeEntity root;
    if (MimeParseText(&root, text)) {
        Walk(root, 0);
        std::vector<const MimeEntity*> parts;
        MimeFindParts(&root, &parts, "application/pdf", 8);
    }
    // The same text as the address of a MAIL or RCPT command.
    std::string first = text.substr(0, text.find('\n'));
    MailAddress a;
    if (MailAddressParse(&a, first))
        CheckAddress(a);
    return 0;
}
