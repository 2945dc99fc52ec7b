// The console tool dsn, over the driver manager's installer library (odbcinst). A
// data source is written as the section "[name]" with Driver= and Database= into
// the system odbc.ini; the SQLite driver reads the database file from Database=.
#include "dsntool.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <odbcinst.h>

// The driver manager's folder of the system odbc.ini ($ODBCSYSINI, else its own);
// exported by libodbcinst, declared by no header it installs for this use.
extern "C" char* odbcinst_system_file_path(char* buffer);

struct DsnDriver {
    const char* extension;
    const char* driver;
};

// The dialogs' data source is a SQLite database; its driver registers as "SQLite3".
static const DsnDriver g_drivers[] = {
    {".db", "SQLite3"},
    {".db3", "SQLite3"},
    {".sqlite", "SQLite3"},
    {".sqlite3", "SQLite3"},
};

const char* DsnDriverForFile(const char* path)
{
    if (!path)
        return nullptr;
    const char* name = strrchr(path, '/');
    name = name ? name + 1 : path;
    const char* ext = strrchr(name, '.');
    if (!ext)
        return nullptr;
    for (const DsnDriver& d : g_drivers)
        if (strcasecmp(ext, d.extension) == 0)
            return d.driver;
    return nullptr;
}

static void DsnUsage()
{
    printf("syntax:\n"
           " install database file with dsn name:\n"
           "  dsn -i <dsn name> <database file>\n"
           " remove dsn:\n"
           "  dsn -u <dsn name>\n");
}

// Names of a NUL-separated list that ends with an empty name.
static std::vector<std::string> DsnSplitList(const char* buf, size_t size)
{
    std::vector<std::string> names;
    for (size_t at = 0; at < size && buf[at];) {
        names.emplace_back(buf + at);
        at += names.back().size() + 1;
    }
    return names;
}

static bool DsnDriverInstalled(const char* driver)
{
    std::vector<char> buf(65536, 0);
    if (!SQLGetInstalledDrivers(buf.data(), (WORD)(buf.size() - 1), nullptr))
        return false;
    for (const std::string& name : DsnSplitList(buf.data(), buf.size()))
        if (strcasecmp(name.c_str(), driver) == 0)
            return true;
    return false;
}

// Whether the system odbc.ini holds a section of that name (the driver manager looks
// names up without case).
static bool DsnExists(const char* name)
{
    std::vector<char> buf(1 << 20, 0);
    int n = SQLGetPrivateProfileString(nullptr, nullptr, "", buf.data(), (int)buf.size() - 1, "odbc.ini");
    if (n <= 0)
        return false;
    for (const std::string& section : DsnSplitList(buf.data(), buf.size()))
        if (strcasecmp(section.c_str(), name) == 0)
            return true;
    return false;
}

// "failed", and the installer's reason when it gave one.
static int DsnFailed()
{
    printf("failed\n");
    DWORD code = 0;
    char msg[SQL_MAX_MESSAGE_LENGTH] = "";
    WORD len = 0;
    if (SQLInstallerError(1, &code, msg, sizeof msg, &len) == SQL_SUCCESS && msg[0])
        printf("error: %s\n", msg);
    return DSNTOOL_FAILED;
}

// The installer writes only into an odbc.ini that exists: make an empty one.
static bool DsnMakeSystemIni()
{
    static char folder[8192];   // the installer pads its copy of the path to its full size
    const char* dir = odbcinst_system_file_path(folder);
    std::string path = std::string(dir ? dir : "/etc") + "/odbc.ini";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        printf("failed\nerror: can't open %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    close(fd);
    return true;
}

static bool HasControlChar(const char* text)
{
    for (const char* p = text; *p; p++)
        if ((unsigned char)*p < 32 || *p == 127)
            return true;
    return false;
}

static int DsnInstall(const char* name, const char* file)
{
    const char* driver = DsnDriverForFile(file);
    if (!driver) {
        printf("don't know driver for database file <%s>\n", file);
        return DSNTOOL_NO_DRIVER;
    }
    if (!DsnDriverInstalled(driver)) {
        printf("driver <%s> for database file <%s> is not installed\n", driver, file);
        return DSNTOOL_NO_DRIVER;
    }
    std::error_code ec;
    std::string path = std::filesystem::absolute(file, ec).lexically_normal().string();
    if (ec)
        path = file;
    printf("set DSN <%s> = <%s> ... ", name, path.c_str());
    fflush(stdout);

    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        printf("failed\nerror: file does not exist\n");
        return DSNTOOL_FAILED;
    }
    // A line end in either text would break the ini file's lines apart; the installer
    // checks the name's other characters.
    if (HasControlChar(name) || HasControlChar(path.c_str()) || !SQLValidDSN(name))
        return DsnFailed();
    // SQLWriteDSNToIni replaces any earlier section of that name whole.
    if (!DsnMakeSystemIni())
        return DSNTOOL_FAILED;
    if (!SQLWriteDSNToIni(name, driver) ||
        !SQLWritePrivateProfileString(name, "Database", path.c_str(), "odbc.ini"))
        return DsnFailed();
    printf("OK\n");
    return DSNTOOL_OK;
}

static int DsnRemove(const char* name)
{
    printf("remove DSN <%s> ... ", name);
    fflush(stdout);
    // The installer reports success for a name it does not know.
    if (!DsnExists(name) || !SQLRemoveDSNFromIni(name)) {
        printf("failed\n");
        return DSNTOOL_FAILED;
    }
    printf("OK\n");
    return DSNTOOL_OK;
}

int DsnToolMain(int argc, char** argv)
{
    // Help asked for is an answer; a call it cannot carry out is a failure.
    if (argc >= 2 && argv[1][0] == '-' && (argv[1][1] == '?' || argv[1][1] == 'h')) {
        DsnUsage();
        return DSNTOOL_OK;
    }
    if (argc < 3 || argv[1][0] != '-') {
        DsnUsage();
        return DSNTOOL_FAILED;
    }
    int result = DSNTOOL_OK;
    SQLSetConfigMode(ODBC_SYSTEM_DSN);
    switch (argv[1][1]) {
    case 'i':
        if (argc < 4) {
            DsnUsage();
            result = DSNTOOL_FAILED;
        } else
            result = DsnInstall(argv[2], argv[3]);
        break;
    case 'u':
        result = DsnRemove(argv[2]);
        break;
    default:
        break;
    }
    SQLSetConfigMode(ODBC_BOTH_DSN);
    fflush(stdout);
    return result;
}
