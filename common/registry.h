// Registry stand-in: values kept in INI-backed stores with their types. Machine values
// (and the file types) in <common data folder>/registry.ini, user values in
// $XDG_CONFIG_HOME/orvabox/registry.ini. Key paths keep their '\' separators and are
// compared without case. Failures return 0 with errno set (EINVAL for a bad argument,
// ENOENT for a missing value).
#pragma once
#include <cstddef>
#include <cstdint>

typedef uintptr_t RegRoot;
#define HKEY_CLASSES_ROOT ((RegRoot)0x80000000u)
#define HKEY_CURRENT_USER ((RegRoot)0x80000001u)
#define HKEY_LOCAL_MACHINE ((RegRoot)0x80000002u)

// Value types.
enum {
    REG_NONE = 0,
    REG_SZ = 1,
    REG_EXPAND_SZ = 2,
    REG_BINARY = 3,
    REG_DWORD = 4,
    REG_MULTI_SZ = 7,
    REG_QWORD = 11,
};

#define PRODUCT_KEY "SOFTWARE\\NORVENTIS\\ORVAMW"
#define PRODUCT_VERSION 0x0003000Fu
#define ENVIRONMENT_KEY "System\\CurrentControlSet\\Control\\Session Manager\\Environment"

// A name may contain '\': the part before the last one is added to the key path.
// The rest of buf after the data is zero-filled (all of it on failure).
int RegReadValue(RegRoot root, const char* keyPath, const char* name, void* buf, size_t size, uint32_t* type);
// A negative size with REG_SZ/REG_EXPAND_SZ means the text's length plus its NUL.
int RegWriteValue(RegRoot root, const char* keyPath, const char* name, const void* data, long size, uint32_t type);
int RegDeleteValuePath(RegRoot root, const char* keyPath, const char* name);
int RegCreateKeyPath(RegRoot root, const char* keyPath);

// Values of the product key: the user's first, then the machine's.
int RegProductGetString(const char* name, char* buf, size_t size);
uint32_t RegProductGetDword(const char* name);
int RegProductGetBinary(const char* name, void* buf, size_t size);
int RegProductSetDword(int user, const char* name, uint32_t value);
// data NULL deletes the value.
int RegProductSetBinary(int user, const char* name, const void* data, size_t size);

// Records the file types and the product key, and sets ORVAPATH (the program folder)
// both in the machine store and in this process's environment, so that every child
// we start inherits it. Nonzero when Version holds the current value afterwards.
int FileTypesRegister();

// Files of the two stores.
const char* RegMachineFile(char* buf, size_t size);
const char* RegUserFile(char* buf, size_t size);
