// Outgoing mail: a message record with a tree of parts, written by the MIME writer
// into one spool file in the outgoing folder, ready to be copied after SMTP DATA.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Part flags.
enum {
    MAILPART_FILE = 0x1,       // the text is a file path; the file is the content
    MAILPART_CONTAINER = 0x2,  // multipart container; its children name it as parent
    MAILPART_BASE64 = 0x4,     // not a text type: written in Base64
    MAILPART_INLINE = 0x8,     // the attachment also gets a Content-ID
};

struct MailPart {
    int32_t parent;     // index of the container part; the first part is its own parent
    char* contentType;  // private copy
    char* text;         // inline text or file path (private copy), NULL for a container
    uint32_t flags;
};

struct MailMessage {
    char* from;  // sender, a bare address or "Name <address>"; NULL: the configured sender
    char* to;    // the one recipient
    char* subject;
    int32_t partCount;
    int32_t partCapacity;  // grown in steps of 16
    MailPart* parts;
};

// Sender used when neither the mail nor [smtp] from names one.
#define MAIL_DEFAULT_SENDER "orvabox@localhost"

// A new message with copies of the texts (each may be NULL), or NULL when memory is short.
MailMessage* MailCreate(const char* from, const char* to, const char* subject);
// Appends a part; its index, or -1 (no mail, bad parent, a non-container without text).
int MailAddPart(MailMessage* mail, int parent, const char* contentType, const char* text,
                uint32_t flags);
// Writes the mail into a new ".out" spool file; 1, or 0 (logged). The final path is
// copied into path when given. The mail stays the caller's.
int MailSend(MailMessage* mail, char* path, size_t size);
void MailFree(MailMessage* mail);

// The MIME writer (lines end in CR LF, dot-stuffed).
void MailWriteMessage(FILE* file, const MailMessage* mail);
void MailWritePart(FILE* file, const MailMessage* mail, int index);
void MailWriteText(FILE* file, const char* text, size_t length);
void MailWriteQuotedPrintable(FILE* file, const char* text, size_t length);
void MailWriteBase64Text(FILE* file, const char* text, size_t length);
void MailWriteBase64File(FILE* file, const char* path);
// Date header text for now: "Mon, 01 Mar 2017 14:05:09 +0100". Returns buf.
char* MailFormatDate(char* buf, size_t size);
