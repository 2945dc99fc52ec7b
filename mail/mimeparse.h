// Incoming mail: the mail-address parser of the SMTP server's MAIL and RCPT, and a
// small tolerant MIME parser that turns a received mail into a tree of entities with
// the few headers the fax path needs and the decoded bodies. No state between calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Limits that keep a hostile mail from costing more than its size: deeper nesting,
// more entities or a longer header make the whole mail unparsable; an address text
// above MIME_MAX_ADDRESS never reaches the regular expressions.
enum {
    MIME_MAX_DEPTH = 32,
    MIME_MAX_ENTITIES = 1000,
    MIME_MAX_HEADER = 65536,
    MIME_MAX_ADDRESS = 998,
};

struct MailAddress {
    std::string name;       // display name, "" when none
    std::string local;      // before "@"
    std::string domain;     // after "@"
    std::string formatted;  // filled by MailAddressFormat
};

struct MimeEntity {
    MailAddress from, to, replyTo;
    std::string subject, userAgent, messageId, date;
    std::string contentType;  // lower case, "" without a Content-Type header
    std::string charset;
    int32_t attachment = 0;   // 1 for Content-Disposition: attachment
    std::string fileName;
    std::vector<uint8_t> body;  // decoded content (not for multipart)
    std::vector<MimeEntity> children;
};

// A header value with parameters: "main; name=value; ...".
struct MimeHeaderValue {
    std::string value;                          // lower case
    std::map<std::string, std::string> params;  // names lower case, values unquoted
};

// 1 and name, local part and domain filled when the text is an address; else 0 and
// the record is left as it was.
int MailAddressParse(MailAddress* address, const std::string& text);
// "\"name\" <local@domain>" or "<local@domain>"; stored in formatted and returned.
const std::string& MailAddressFormat(MailAddress* address);

// 1, or 0 when the mail has no Content-Type, is multipart without a boundary, or
// passes one of the limits above.
int MimeParseLines(MimeEntity* entity, const std::vector<std::string>& lines);
int MimeParseText(MimeEntity* entity, const std::string& text);
// Appends every entity of the tree whose content type is type (lower case): an entity
// before its children, children in order, at most depth levels below the root.
void MimeFindParts(const MimeEntity* entity, std::vector<const MimeEntity*>* result,
                   const std::string& type, int depth);
void MimeParseHeaderValue(MimeHeaderValue* header, const std::string& text);

// Text helpers of the mail code.
std::string StdStrTrimLeft(const std::string& text);
std::string StdStrTrimRight(const std::string& text);
std::string StdStrTrim(const std::string& text);
// Trims, then removes a leading quotation mark (" or ') and the same mark at the end.
std::string StrUnquote(const std::string& text);
std::string StrToLower(const std::string& text);
// False for an empty prefix.
bool StrHasPrefixNoCase(const std::string& text, const std::string& prefix);
// Splits at any of delimiters outside quotes and angle brackets; items trimmed; at
// least one (empty) item.
std::vector<std::string> SmtpSplitList(const std::string& text, const std::string& delimiters);
// Splits at CR, LF or CR LF; a last line without line end counts unless empty.
std::vector<std::string> MimeSplitLines(const std::string& text);
