/*
 * Reads and writes INI profiles held as a list of parsed lines, each keeping its raw text so that
 * a rewrite reproduces untouched lines as they were. Readers go through LoadDoc, which caches one
 * immutable parsed document per file name and reuses it while device, inode, size, mtime and ctime
 * still match. Writers go through IniModify, which takes an exclusive flock on a side lock file
 * and rereads the file outside the cache. It then lets an edit callback change the line list and
 * writes the result to a temporary file that is renamed over the target. FindSection, SectionEnd
 * and FindKey do every lookup, comparing names without case and taking the first match.
 */
#include "inifile.h"
#include "platform.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// LINE_OTHER covers blank lines, comments and lines with neither a leading '[' nor an '='; they
// are only carried along for rewriting.
enum LineKind { LINE_OTHER, LINE_SECTION, LINE_KEY };

// IniModify writes back raw alone, while name and value are derived from it. Edits therefore build
// replacement lines through ParseLine so that all three stay consistent.
struct IniLine {
    std::string raw;    // as in the file, without line end
    LineKind kind = LINE_OTHER;
    std::string name;   // section or key name, trimmed
    std::string value;  // key value, trimmed, one pair of quotes removed
};

struct IniDoc {
    std::vector<IniLine> lines;
};

// The stat fields identify the file version the document was parsed from. The document is shared
// with callers, who may keep using it after this entry is replaced or dropped.
struct CacheEntry {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime, ctime;
    std::shared_ptr<const IniDoc> doc;
};

}  // namespace

// Guards only lookups and replacements in g_cache; reading and parsing happen outside it, so two
// threads may parse the same file at once and the last one stores its result.
static std::mutex g_cacheMutex;
// Never destroyed: threads may still read the profile while the process exits.
static std::map<std::string, CacheEntry>& g_cache = *new std::map<std::string, CacheEntry>;

static bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Both loops stop when b meets e, so an all-blank string yields an empty result.
static std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// Comment, section and key lines are told apart on the trimmed text. For example, "  Name = 'a b'
// " gives key Name with value a b, while "; x=1" stays a comment.
static IniLine ParseLine(const std::string& raw)
{
    IniLine line;
    line.raw = raw;
    std::string t = Trim(raw);
    if (t.empty() || t[0] == ';' || t[0] == '#')
        return line;
    if (t[0] == '[') {
        size_t close = t.find(']');
        line.kind = LINE_SECTION;
        // Without a closing ']' the rest of the line is the name, and text after ']' is ignored:
        // "[ A ] x" names section A.
        line.name = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
        return line;
    }
    // Only the first '=' splits, so "k=a=b" is key k with value a=b.
    size_t eq = t.find('=');
    if (eq == std::string::npos)
        return line;
    line.kind = LINE_KEY;
    line.name = Trim(t.substr(0, eq));
    std::string v = Trim(t.substr(eq + 1));
    // Only one pair of matching outer quotes of the same kind is removed: "''x''" becomes 'x', and
    // a lone quote character is kept because the size is then 1.
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0])
        v = v.substr(1, v.size() - 2);
    line.value = v;
    return line;
}

// Splits on LF and drops one CR before it. A trailing LF adds no empty line because the loop ends
// at pos == size, and a last line without LF is still parsed. For example, "a\r\n\nb" gives "a",
// "" and "b".
static void ParseText(IniDoc* doc, const char* text, size_t size)
{
    size_t pos = 0;
    while (pos < size) {
        size_t end = pos;
        while (end < size && text[end] != '\n')
            ++end;
        size_t stop = end;
        if (stop > pos && text[stop - 1] == '\r')
            --stop;
        doc->lines.push_back(ParseLine(std::string(text + pos, stop - pos)));
        pos = end + 1;
    }
}

// Reads until end of file, retrying on EINTR. On a read error it returns false with out holding
// only what was read before it.
static bool ReadWhole(int fd, std::string* out)
{
    out->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out->append(buf, (size_t)n);
    }
}

// ctime is compared as well because it changes with every inode change, even when a writer
// restores size and mtime.
static bool SameStat(const CacheEntry& e, const struct stat& st)
{
    return e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size &&
           e.mtime.tv_sec == st.st_mtim.tv_sec && e.mtime.tv_nsec == st.st_mtim.tv_nsec &&
           e.ctime.tv_sec == st.st_ctim.tv_sec && e.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

// The parsed file, from the cache while the file is unchanged; an empty document
// when it does not exist.
static std::shared_ptr<const IniDoc> LoadDoc(const char* file)
{
    // An unchanged file is known by its name alone: one system call instead of three
    // for every setting read (an offered call reads several).
    struct stat named;
    // A file that cannot be stat'ed reads as an empty document and leaves the cache untouched.
    if (stat(file, &named) != 0)
        return std::make_shared<IniDoc>();
    {
        std::lock_guard<std::mutex> guard(g_cacheMutex);
        auto it = g_cache.find(file);
        if (it != g_cache.end() && SameStat(it->second, named))
            return it->second.doc;
    }
    // Between the stat by name and this open a writer's rename may swap the file. The fstat on the
    // open descriptor ties the stats to the bytes actually read, and the cache is checked again
    // against them.
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::make_shared<IniDoc>();
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return std::make_shared<IniDoc>();
    }
    {
        std::lock_guard<std::mutex> guard(g_cacheMutex);
        auto it = g_cache.find(file);
        if (it != g_cache.end() && SameStat(it->second, st)) {
            close(fd);
            return it->second.doc;
        }
    }
    std::string text;
    // After a failed read, whatever was read is still parsed and returned. It is not cached, so
    // the next call reads the file again.
    bool ok = ReadWhole(fd, &text);
    close(fd);
    auto doc = std::make_shared<IniDoc>();
    ParseText(doc.get(), text.data(), text.size());
    if (ok) {
        std::lock_guard<std::mutex> guard(g_cacheMutex);
        CacheEntry e{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, doc};
        // The cache is kept to about 33 names by dropping every entry at once. Callers still
        // holding a document keep it alive through their shared_ptr.
        if (g_cache.size() > 32)
            g_cache.clear();
        // The key is the name as passed, so two spellings of one path get separate entries.
        g_cache[file] = e;
    }
    return doc;
}

// Index of the first section line of that name, or -1.
static long FindSection(const IniDoc& doc, const char* section)
{
    // Names are compared with strcasecmp; with duplicate section headers only the first one is
    // ever found.
    for (size_t i = 0; i < doc.lines.size(); ++i)
        if (doc.lines[i].kind == LINE_SECTION && strcasecmp(doc.lines[i].name.c_str(), section) == 0)
            return (long)i;
    return -1;
}

// End of the section starting at index s: the index of the next section line.
static size_t SectionEnd(const IniDoc& doc, long s)
{
    // For the last section this returns lines.size(), so loops up to the result cover the file's
    // end.
    size_t i = (size_t)s + 1;
    while (i < doc.lines.size() && doc.lines[i].kind != LINE_SECTION)
        ++i;
    return i;
}

// A negative s is passed through, so FindSection's result can be chained in directly. Keys placed
// before any section header are never found, because the search starts after a section line.
static long FindKey(const IniDoc& doc, long s, const char* key)
{
    if (s < 0)
        return -1;
    size_t end = SectionEnd(doc, s);
    for (size_t i = (size_t)s + 1; i < end; ++i)
        if (doc.lines[i].kind == LINE_KEY && strcasecmp(doc.lines[i].name.c_str(), key) == 0)
            return (long)i;
    return -1;
}

int IniGetString(const char* file, const char* section, const char* key, std::string* out)
{
    // out is cleared first so a miss leaves it empty; passing NULL only tests whether the key
    // exists.
    if (out)
        out->clear();
    if (!file || !section || !key)
        return 0;
    auto doc = LoadDoc(file);
    long k = FindKey(*doc, FindSection(*doc, section), key);
    if (k < 0)
        return 0;
    if (out)
        *out = doc->lines[(size_t)k].value;
    return 1;
}

std::vector<std::string> IniGetKeys(const char* file, const char* section)
{
    std::vector<std::string> keys;
    if (!file || !section)
        return keys;
    auto doc = LoadDoc(file);
    long s = FindSection(*doc, section);
    if (s < 0)
        return keys;
    size_t end = SectionEnd(*doc, s);
    // Keys are listed in file order with duplicates kept, since this walks lines and not a set.
    for (size_t i = (size_t)s + 1; i < end; ++i)
        if (doc->lines[i].kind == LINE_KEY)
            keys.push_back(doc->lines[i].name);
    return keys;
}

std::vector<std::string> IniGetSections(const char* file)
{
    std::vector<std::string> names;
    if (!file)
        return names;
    auto doc = LoadDoc(file);
    for (auto& l : doc->lines)
        if (l.kind == LINE_SECTION)
            names.push_back(l.name);
    return names;
}

// --- writing ---

static bool ValidSectionName(const char* s)
{
    // A ']' would close the header early and a line break would split it, so either would reparse
    // differently.
    return s && *s && !strpbrk(s, "]\r\n");
}

static bool ValidKeyName(const char* k)
{
    // A key with '=' or a line break would split differently when read back.
    if (!k || !*k || strpbrk(k, "=\r\n"))
        return false;
    const char* p = k;
    while (*p == ' ' || *p == '\t')
        ++p;
    // After leading blanks, a key starting with '[', ';' or '#' would reparse as a section header
    // or comment, and an all-blank key would vanish when trimmed.
    return *p != '[' && *p != ';' && *p != '#' && *p != 0;
}

// Target of the write: a symbolic link is followed so that the link stays in place.
static std::string RealTarget(const char* file)
{
    char resolved[PATH_MAX];
    // realpath fails for a file that does not exist yet; the name is then used as given. When it
    // succeeds, rename replaces the link's target and the link itself stays.
    if (realpath(file, resolved))
        return resolved;
    return file;
}

#define INI_LOCK_LIMIT_MS 10000

typedef int (*IniEdit)(IniDoc* doc, void* arg);  // 1 changed, 0 unchanged, <0 result

// Read-modify-write under the lock; the edit decides what changes. Returns 1 on
// success (changed or not), 0 on failure, or the edit's negative result.
static int IniModify(const char* file, IniEdit edit, void* arg)
{
    // The lock sits beside the resolved target, so writers reaching one file through different
    // links contend on the same lock.
    std::string target = RealTarget(file);
    std::string lockPath = target + ".lock";
    // Read-only is enough for flock, so a group member can lock a file created under umask 027.
    int lockFd = open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (lockFd < 0)
        return 0;
    // Writers hold the lock for milliseconds; one that is stuck must not stop us for good.
    for (int waited = 0; flock(lockFd, LOCK_EX | LOCK_NB) != 0; waited += 5) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= INI_LOCK_LIMIT_MS) {
            int e = errno;
            close(lockFd);
            errno = e;
            return 0;
        }
        usleep(5000);
    }
    int result = 0;
    IniDoc doc;
    struct stat st;
    bool exists = false;
    // The file is reread directly rather than through LoadDoc, so the edit sees its contents as of
    // the moment the lock is held.
    int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        std::string text;
        // exists is true only when fstat worked; only then are the old mode and owner copied onto
        // the replacement.
        exists = fstat(fd, &st) == 0;
        bool ok = ReadWhole(fd, &text);
        close(fd);
        if (!ok) {
            close(lockFd);
            return 0;
        }
        ParseText(&doc, text.data(), text.size());
    } else if (errno != ENOENT) {
        close(lockFd);
        return 0;
    }
    // A negative result from the edit is passed through unwritten, and 0 means success without
    // touching the file.
    int changed = edit(&doc, arg);
    if (changed < 0) {
        result = changed;
    } else if (changed == 0) {
        result = 1;
    } else {
        std::string out;
        // Each line is written with '\n', so CRLF endings become LF and a missing final newline is
        // added.
        for (auto& l : doc.lines) {
            out += l.raw;
            out += '\n';
        }
        // The temporary file is in the target's own folder, so the rename stays within one file
        // system and replaces the file in one step.
        std::string tmp = target + ".XXXXXX";
        std::vector<char> tmpName(tmp.begin(), tmp.end());
        tmpName.push_back(0);
        int tfd = mkostemp(tmpName.data(), O_CLOEXEC);
        if (tfd >= 0) {
            bool ok = true;
            if (exists) {
                // Only permission bits are copied. A failing fchown is ignored, so the file may
                // end up owned by the writer.
                ok = fchmod(tfd, st.st_mode & 07777) == 0;
                if (fchown(tfd, st.st_uid, st.st_gid) != 0) {
                    // Not ours to give away: the file keeps our ownership and mode.
                }
            } else {
                // mkostemp creates the file with mode 0600; fchmod sets 0660 explicitly,
                // independent of the umask.
                ok = fchmod(tfd, 0660) == 0;
            }
            if (ok && PlatformWriteAll(tfd, out.data(), out.size()) != out.size())
                ok = false;
            // The data is synced before the rename, so the target's name never points at a file
            // whose contents are still unwritten.
            if (ok && fsync(tfd) != 0)
                ok = false;
            if (close(tfd) != 0)
                ok = false;
            // On any failure the temporary file is removed, with errno kept from the failing step.
            if (ok && rename(tmpName.data(), target.c_str()) == 0) {
                result = 1;
            } else {
                int e = errno;
                unlink(tmpName.data());
                errno = e;
            }
        }
    }
    // errno is saved across close so the caller sees the error of the failed step, not close's.
    int e = errno;
    close(lockFd);  // releases the lock
    errno = e;
    return result;
}

// Line breaks become blanks so the value stays on its key's line.
static std::string CleanValue(const char* value)
{
    std::string v = value;
    for (char& c : v)
        if (c == '\r' || c == '\n')
            c = ' ';
    return v;
}

// The three NULL cases are tested in order in EditSet: key first, then the condition, then value.
struct SetArgs {
    const char* section;
    const char* key;       // NULL: delete the section
    const char* value;     // NULL: delete the key
    bool conditional;
    const char* expect;    // with conditional: NULL = must be missing
};

// Returns 1 when the document changed, 0 when it is already as asked, and -1 when the condition
// fails.
static int EditSet(IniDoc* doc, void* argp)
{
    SetArgs* a = (SetArgs*)argp;
    long s = FindSection(*doc, a->section);
    if (!a->key) {
        if (s < 0)
            return 0;
        size_t end = SectionEnd(*doc, s);
        // Removes the header and every line up to the next section, including that section's
        // trailing comments and blank lines.
        doc->lines.erase(doc->lines.begin() + s, doc->lines.begin() + (long)end);
        return 1;
    }
    long k = FindKey(*doc, s, a->key);
    if (a->conditional) {
        bool present = k >= 0;
        // Fails when presence differs from what expect asks: for example, expect "a" while the key
        // is absent, or expect NULL while it exists.
        if (present != (a->expect != nullptr))
            return -1;
        // The parsed value is compared, so a file line k = "a" matches expect a.
        if (present && doc->lines[(size_t)k].value != a->expect)
            return -1;
    }
    if (!a->value) {
        if (k < 0)
            return 0;
        doc->lines.erase(doc->lines.begin() + k);
        return 1;
    }
    std::string value = CleanValue(a->value);
    if (k >= 0) {
        IniLine& l = doc->lines[(size_t)k];
        // The line is rebuilt as name=value with the stored name's spelling. A line "k = v" set to
        // v again is rewritten to "k=v", and only an identical raw text returns 0.
        std::string raw = l.name + "=" + value;
        if (l.raw == raw)
            return 0;
        // Reparsing trims the value and removes one pair of enclosing quotes, so a value written
        // as "x" with quotes reads back as x.
        doc->lines[(size_t)k] = ParseLine(raw);
        return 1;
    }
    IniLine line = ParseLine(std::string(a->key) + "=" + value);
    // A missing section is appended at the end of the file, preceded by a blank line when the last
    // line is not blank.
    if (s < 0) {
        if (!doc->lines.empty() && !Trim(doc->lines.back().raw).empty())
            doc->lines.push_back(ParseLine(""));
        doc->lines.push_back(ParseLine("[" + std::string(a->section) + "]"));
        doc->lines.push_back(line);
        return 1;
    }
    // After the section's last key, so trailing blank lines and comments stay last.
    size_t end = SectionEnd(*doc, s);
    // The insertion point defaults to just after the header. For [S], k1, ;c, k2 and a blank line,
    // the new key goes after k2 and before the blank line.
    size_t at = (size_t)s + 1;
    for (size_t i = (size_t)s + 1; i < end; ++i)
        if (doc->lines[i].kind == LINE_KEY)
            at = i + 1;
    doc->lines.insert(doc->lines.begin() + (long)at, line);
    return 1;
}

static int IniSet(const char* file, const char* section, const char* key, const char* value, bool conditional,
                  const char* expect)
{
    // A NULL key (delete the section) and a NULL value (delete the key) are both allowed here;
    // only names that would break the format are refused.
    if (!file || !*file || !ValidSectionName(section) || (key && !ValidKeyName(key))) {
        errno = EINVAL;
        return 0;
    }
    SetArgs a{section, key, value, conditional, expect};
    return IniModify(file, EditSet, &a);
}

int IniWriteString(const char* file, const char* section, const char* key, const char* value)
{
    return IniSet(file, section, key, value, false, nullptr);
}

int IniWriteStringIf(const char* file, const char* section, const char* key, const char* expect, const char* value)
{
    // A NULL key would reach EditSet's section deletion, which never checks expect.
    if (!key) {
        errno = EINVAL;
        return 0;
    }
    return IniSet(file, section, key, value, true, expect);
}

static int EditClean(IniDoc* doc, void* argp)
{
    const char* section = (const char*)argp;
    long s = FindSection(*doc, section);
    if (s < 0)
        return 0;
    size_t end = SectionEnd(*doc, s);
    int changed = 0;
    // The loop walks backward from the section end, so each erase shifts only lines that were
    // already visited.
    for (size_t i = end; i-- > (size_t)s + 1;) {
        if (doc->lines[i].kind == LINE_KEY && doc->lines[i].value.empty()) {
            doc->lines.erase(doc->lines.begin() + (long)i);
            changed = 1;
        }
    }
    return changed;
}

int IniCleanSection(const char* file, const char* section)
{
    if (!file || !*file || !ValidSectionName(section)) {
        errno = EINVAL;
        return 0;
    }
    // The const cast only passes the name through IniModify's void pointer; EditClean only reads
    // it.
    return IniModify(file, EditClean, (void*)section);
}

// --- struct form ---

std::string IniStructText(const void* data, size_t size)
{
    // Upper-case hex digits with the low byte of the sum appended. For example, bytes 01 and FF
    // give "01FF" plus the low byte of 0x100, so the text is "01FF00".
    static const char digits[] = "0123456789ABCDEF";
    const uint8_t* p = (const uint8_t*)data;
    std::string out;
    unsigned sum = 0;
    for (size_t i = 0; i < size; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
        sum += p[i];
    }
    out += digits[(sum >> 4) & 15];
    out += digits[sum & 15];
    return out;
}

static int Hex(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

int IniStructParse(const std::string& text, void* data, size_t size)
{
    // Two digits per byte plus two for the checksum, so a size of 2 needs exactly 6 characters.
    if (text.size() != 2 * (size + 1))
        return 0;
    std::vector<uint8_t> bytes(size + 1);
    for (size_t i = 0; i <= size; ++i) {
        // Lower-case digits are accepted as well; any other character refuses the whole text.
        int hi = Hex((unsigned char)text[2 * i]), lo = Hex((unsigned char)text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return 0;
        bytes[i] = (uint8_t)(hi << 4 | lo);
    }
    unsigned sum = 0;
    for (size_t i = 0; i < size; ++i)
        sum += bytes[i];
    // Only the low 8 bits of the sum are compared, matching IniStructText.
    if ((uint8_t)sum != bytes[size])
        return 0;
    // data is written only after every check has passed, so a refused text leaves it unchanged.
    memcpy(data, bytes.data(), size);
    return 1;
}

int IniGetStruct(const char* file, const char* section, const char* key, void* data, size_t size)
{
    std::string text;
    // A missing key or file returns 0 before parsing and leaves data unchanged.
    if (!IniGetString(file, section, key, &text))
        return 0;
    return IniStructParse(text, data, size);
}
