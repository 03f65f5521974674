#include "engine/win_fs.h"

#ifdef _WIN32

#include <QDir>
#include <QFileInfo>

#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winternl.h>

namespace parvela::winfs {

namespace {

constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool fail(DWORD err)
{
    SetLastError(err);
    return false;
}

// One component: a separator would make the system walk further down by name (through whatever
// is there), "." and ".." are no names of their own, and a colon names a stream of a file.
bool one_component(const QString &name)
{
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'\\') && !name.contains(u'/') &&
           !name.contains(u':') && !name.contains(QChar(0));
}

// NtCreateFile of `name` inside `dir`, never following a reparse point at `name` itself. The
// name is matched without regard to case, as every Win32 call matches it.
HANDLE create_at(HANDLE dir, const QString &name, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options)
{
    if (!one_component(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    UNICODE_STRING u;
    u.Buffer = const_cast<PWSTR>(reinterpret_cast<PCWSTR>(name.utf16()));
    u.Length = USHORT(name.size() * 2);
    u.MaximumLength = u.Length;
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &u, OBJ_CASE_INSENSITIVE, dir, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    const NTSTATUS st = NtCreateFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                                     disposition, options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT,
                                     nullptr, 0);
    if (st < 0) {
        SetLastError(RtlNtStatusToDosError(st));
        return nullptr;
    }
    return h;
}

// A reparse point that stands for another name (symbolic link, junction, mount point). Others
// (OneDrive's placeholders, deduplicated files) are the file or folder they are.
bool is_name_surrogate(DWORD attributes, DWORD tag)
{
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag);
}

Kind kind_of(DWORD attributes, DWORD tag)
{
    if (is_name_surrogate(attributes, tag))
        return Kind::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return Kind::Folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE)
        return Kind::Other;
    return Kind::File;
}

// `h` when it is a folder and no link, else closed, with the error set.
HANDLE folder_only(HANDLE h)
{
    if (!h)
        return nullptr;
    Facts f;
    if (!facts(h, f) || f.kind != Kind::Folder) {
        const DWORD err = f.kind == Kind::Link ? kIsLink : f.kind == Kind::Other || f.kind == Kind::File ? ERROR_DIRECTORY : GetLastError();
        CloseHandle(h);
        SetLastError(err);
        return nullptr;
    }
    return h;
}

} // namespace

QString error_text(unsigned long err)
{
    wchar_t *buf = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, err, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    QString text = n ? QString::fromWCharArray(buf, int(n)).trimmed() : QString();
    if (buf)
        LocalFree(buf);
    if (text.endsWith(u'.') || text.endsWith(QChar(0x3002)))
        text.chop(1);
    return text.isEmpty() ? QStringLiteral("Windows error %1").arg(err) : text;
}

void close(Handle h)
{
    if (h)
        CloseHandle(static_cast<HANDLE>(h));
}

bool facts(Handle h, Facts &out)
{
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(static_cast<HANDLE>(h), FileAttributeTagInfo, &tag, sizeof tag))
        return false;
    out.kind = kind_of(tag.FileAttributes, tag.ReparseTag);
    FILE_ID_INFO id{};
    if (GetFileInformationByHandleEx(static_cast<HANDLE>(h), FileIdInfo, &id, sizeof id)) {
        // 128-bit IDs (ReFS): NTFS's fill only the low half.
        quint64 lo = 0, hi = 0;
        std::memcpy(&lo, id.FileId.Identifier, 8);
        std::memcpy(&hi, id.FileId.Identifier + 8, 8);
        out.volume = id.VolumeSerialNumber;
        out.id = lo ^ hi;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION bi{};
    if (!GetFileInformationByHandle(static_cast<HANDLE>(h), &bi))
        return false;
    out.volume = bi.dwVolumeSerialNumber;
    out.id = (quint64(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
    return true;
}

std::wstring native_path(const QString &path)
{
    const QString p = path.isEmpty() ? QStringLiteral(".") : path;
    if (p.size() <= 240)
        return QDir::toNativeSeparators(p).toStdWString();
    const QString abs = QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(p).absoluteFilePath()));
    if (abs.startsWith(QLatin1String("\\\\?\\")) || abs.startsWith(QLatin1String("\\\\.\\")))
        return abs.toStdWString();
    if (abs.startsWith(QLatin1String("\\\\")))
        return (QStringLiteral("\\\\?\\UNC\\") + abs.mid(2)).toStdWString();
    if (abs.size() >= 3 && abs[1] == u':' && abs[2] == u'\\')
        return (QStringLiteral("\\\\?\\") + abs).toStdWString();
    return abs.toStdWString();
}

Handle open_folder(const QString &path, bool no_link)
{
    const std::wstring w = native_path(path);
    HANDLE h = CreateFileW(w.c_str(), kFolderAccess, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | (no_link ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
    return folder_only(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

Handle open_to_read(const QString &path)
{
    const std::wstring w = native_path(path);
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

int reopen_for_reading(int fd)
{
    const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    HANDLE again = ReOpenFile(h, GENERIC_READ, kShareAll, 0);
    if (again == INVALID_HANDLE_VALUE)
        return -1;
    const int out = _open_osfhandle(intptr_t(again), _O_RDONLY | _O_BINARY);
    if (out < 0) {
        CloseHandle(again);
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    }
    return out;
}

Handle open_folder_at(Handle dir, const QString &name)
{
    return folder_only(create_at(static_cast<HANDLE>(dir), name, kFolderAccess, kShareAll, FILE_OPEN, 0));
}

Handle make_folder_at(Handle dir, const QString &name, bool &made)
{
    made = false;
    HANDLE h = create_at(static_cast<HANDLE>(dir), name, kFolderAccess, kShareAll, FILE_CREATE, FILE_DIRECTORY_FILE);
    if (h) {
        made = true;
        return h;
    }
    const DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS)
        return nullptr;
    return open_folder_at(dir, name);
}

Handle make_pinned_folder_at(Handle dir, const QString &name)
{
    HANDLE h = create_at(static_cast<HANDLE>(dir), name, kFolderAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                         FILE_DIRECTORY_FILE);
    if (!h && GetLastError() == ERROR_FILE_EXISTS)
        SetLastError(ERROR_ALREADY_EXISTS);
    return h;
}

Handle create_file_at(Handle dir, const QString &name)
{
    // Shared for reading, as a file being written is on POSIX systems; DELETE, so that it can be
    // renamed into place and removed by this handle.
    HANDLE h = create_at(static_cast<HANDLE>(dir), name, GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE, FILE_NON_DIRECTORY_FILE);
    if (!h && GetLastError() == ERROR_ALREADY_EXISTS)
        SetLastError(ERROR_FILE_EXISTS);
    return h;
}

Handle open_at(Handle dir, const QString &name, unsigned long access)
{
    return create_at(static_cast<HANDLE>(dir), name, access, kShareAll, FILE_OPEN, 0);
}

Handle open_file_to_read_at(Handle dir, const QString &name)
{
    HANDLE h = create_at(static_cast<HANDLE>(dir), name, GENERIC_READ, kShareAll, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
    Facts f;
    if (h && (!facts(h, f) || f.kind != Kind::File)) {
        CloseHandle(h);
        SetLastError(f.kind == Kind::Link ? kIsLink : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return h;
}

bool rename_at(Handle h, Handle dir, const QString &name, bool replace)
{
    if (!one_component(name))
        return fail(ERROR_INVALID_NAME);
    // NtSetInformationFile itself: kernelbase's FileRenameInfo (Wine's at least) reads the name
    // as a path of its own and drops the root folder.
    std::vector<char> buf(sizeof(FILE_RENAME_INFORMATION) + size_t(name.size()) * 2);
    auto *info = reinterpret_cast<FILE_RENAME_INFORMATION *>(buf.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = static_cast<HANDLE>(dir);
    info->FileNameLength = ULONG(name.size() * 2);
    std::memcpy(info->FileName, name.utf16(), info->FileNameLength);
    IO_STATUS_BLOCK io{};
    const NTSTATUS st = NtSetInformationFile(static_cast<HANDLE>(h), &io, info, ULONG(buf.size()), FileRenameInformation);
    return st >= 0 || fail(RtlNtStatusToDosError(st));
}

bool remove(Handle h)
{
    FILE_DISPOSITION_INFO gone{TRUE};
    return SetFileInformationByHandle(static_cast<HANDLE>(h), FileDispositionInfo, &gone, sizeof gone);
}

bool remove_at(Handle dir, const QString &name, quint64 volume, quint64 id)
{
    HANDLE h = create_at(static_cast<HANDLE>(dir), name, DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0);
    if (!h)
        return false;
    Facts f;
    // An ID of 0 (a file system that gives none) tells nothing: nothing is removed on it.
    const bool same = facts(h, f) && f.kind != Kind::Link && id != 0 && f.volume == volume && f.id == id;
    const bool ok = same ? remove(h) : fail(ERROR_FILE_NOT_FOUND);
    const DWORD err = GetLastError();
    CloseHandle(h);
    SetLastError(err);
    return ok;
}

bool remove_at(Handle dir, const QString &name)
{
    HANDLE h = create_at(static_cast<HANDLE>(dir), name, DELETE, kShareAll, FILE_OPEN, 0);
    if (!h)
        return false;
    const bool ok = remove(h);
    const DWORD err = GetLastError();
    CloseHandle(h);
    SetLastError(err);
    return ok;
}

bool remove_tree_at(Handle dir, const QString &name)
{
    HANDLE h = create_at(static_cast<HANDLE>(dir), name,
                         DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                         kShareAll, FILE_OPEN, 0);
    if (!h)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    Facts f;
    bool ok = facts(h, f);
    if (ok && f.kind == Kind::Folder) {
        bool listed = false;
        for (const Listed &e : list(h, listed))
            ok = remove_tree_at(h, e.name) && ok;
        ok = ok && listed;
    }
    bool gone = remove(h);
    if (!gone && GetLastError() == ERROR_ACCESS_DENIED) {
        // A read-only file (7-Zip gives files the attributes the archive holds) is removed all
        // the same: it is this extraction's own.
        FILE_BASIC_INFO basic{};
        if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
            (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
            basic.FileAttributes &= ~DWORD(FILE_ATTRIBUTE_READONLY);
            if (!basic.FileAttributes)
                basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
            SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
            gone = remove(h);
        }
    }
    ok = ok && gone;
    CloseHandle(h);
    return ok;
}

std::vector<Listed> list(Handle dir, bool &ok)
{
    std::vector<Listed> out;
    ok = false;
    alignas(8) static thread_local char buf[64 * 1024];
    FILE_INFO_BY_HANDLE_CLASS how = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!GetFileInformationByHandleEx(static_cast<HANDLE>(dir), how, buf, sizeof buf)) {
            ok = GetLastError() == ERROR_NO_MORE_FILES;
            return out;
        }
        how = FileIdBothDirectoryInfo;
        for (const char *at = buf;;) {
            const auto *e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(at);
            const QString name = QString::fromWCharArray(e->FileName, int(e->FileNameLength / 2));
            // With a reparse point, EaSize holds its tag.
            if (name != u"." && name != u"..")
                out.push_back({name, kind_of(e->FileAttributes, e->EaSize)});
            if (!e->NextEntryOffset)
                break;
            at += e->NextEntryOffset;
        }
    }
}

} // namespace parvela::winfs

#endif
