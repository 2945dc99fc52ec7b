// Our own INI engine with the private-profile rules: section and key names compared
// without case, values trimmed and stripped of one pair of enclosing quotes, a missing
// key reads as empty, a NULL value deletes. Every change is a read-modify-write under
// an exclusive flock on "<file>.lock", written to a temporary file and renamed, so
// readers only ever see whole files.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

// 1 and the value when the key exists, 0 (out cleared) when it or the file is missing.
int IniGetString(const char* file, const char* section, const char* key, std::string* out);

// Sets key = value (value NULL deletes the key; key NULL deletes the whole section).
// CR and LF in a value become blanks; names that would break the format ('=' or a
// line break in a key, ']' or a line break in a section) are refused. 1 on success.
int IniWriteString(const char* file, const char* section, const char* key, const char* value);

// Compare and write: sets the key only while it still holds expect (expect NULL: only
// while it is missing). 1 written (or already equal), 0 failed, -1 changed meanwhile.
int IniWriteStringIf(const char* file, const char* section, const char* key, const char* expect,
                     const char* value);

// Names of the keys of a section / of all sections, in file order.
std::vector<std::string> IniGetKeys(const char* file, const char* section);
std::vector<std::string> IniGetSections(const char* file);

// Deletes every key of the section whose value is empty; 1 on success.
int IniCleanSection(const char* file, const char* section);

// Binary value in the struct form: every byte as two hex digits plus a checksum byte
// (sum of the bytes modulo 256). Get gives 1 only for exactly size bytes with a
// matching checksum.
int IniGetStruct(const char* file, const char* section, const char* key, void* data, size_t size);
std::string IniStructText(const void* data, size_t size);
int IniStructParse(const std::string& text, void* data, size_t size);
