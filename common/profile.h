// The profile orva.obp: one INI file shared by all programs. Every getter writes the
// value it found back (when the key was missing), so the file lists every key in use;
// callers apply their own defaults to empty or zero values. Section NULL means "main".
#pragma once
#include <cstddef>

// Full path of the profile, located at first use: the program folder, one and two
// levels above it, the common data folder, else the private temporary folder.
const char* ProfileGetFileName();
// Uses the given file from now on (a relative path is taken against the current folder).
void ProfileSetFileName(const char* path);
// Why the located profile is not used (it is a folder, cannot be read, or is not a
// text file), NULL when it is. Such a profile is neither read nor written: every
// getter gives the empty value, every writer fails. The error is logged once when the
// profile is located.
const char* ProfileProblem();
// Logs "profile <path>" (the server does at its start).
void ProfileLogFileName();
// The locating order for a given program folder: the first candidate that exists, else
// the temporary folder's orva.obp. Returns buf.
char* ProfileFindFile(const char* programFolder, char* buf, size_t size);

// Getters.
char* ProfileGetString(const char* section, const char* key, char* buf, size_t size);
// The stored path made absolute against the current folder ('\' turned into '/');
// an empty value stays empty.
char* ProfileGetPath(const char* section, const char* key, char* buf, size_t size);
// "yes" (any case) 1; "no" or empty 0; anything else logs an error and gives 0.
int ProfileGetBool(const char* section, const char* key);
// atoi of the value; 0 for an empty value; a 0 from anything but "0" logs an error.
int ProfileGetInt(const char* section, const char* key);
// A TCP or UDP port: ProfileGetInt's value, or 0 with an error line when it lies outside
// 0..65535 (a port that cannot be bound must not be silently folded into another).
int ProfileGetPort(const char* section, const char* key);
// The unscrambled secret (at most 31 characters); a plain-text value is rewritten in
// the scrambled form at its first read.
char* ProfileGetSecret(const char* section, const char* key, char* buf, size_t size);

// Writers; 1 when the file holds the value afterwards. NULL text deletes the key.
int ProfileWriteString(const char* section, const char* key, const char* text);
// Stored relative to the program folder when it lies inside it.
int ProfileWritePath(const char* section, const char* key, const char* path);
int ProfileWriteBool(const char* section, const char* key, int flag);
int ProfileWriteInt(const char* section, const char* key, int n);
// Scrambled in a 32-byte field (text cut to 31 characters); "" is written as "".
int ProfileWriteSecret(const char* section, const char* key, const char* text);

// Deletes every key of the section whose value is empty.
void ProfileCleanSection(const char* section);

// [main] name of the given profile file (at most 127 characters, one buffer per
// process), written back into that file when missing.
const char* ProfileReadName(const char* file);
