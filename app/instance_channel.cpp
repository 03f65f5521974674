#include "app/instance_channel.h"

#include "engine/constants.h"
#include "app/strict_json.h"
#include "ui/app.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtEndian>

#include <future>
#include <memory>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <vector>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

#if defined(__linux__) || defined(_WIN32)
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#endif

namespace parvela {

QByteArray encode_message(const QStringList &argv)
{
    // Qt writes non-ASCII characters as UTF-8, never as \u escapes.
    return QJsonDocument(QJsonArray::fromStringList(argv)).toJson(QJsonDocument::Compact);
}

std::optional<QStringList> decode_message(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return QStringList{};
    const auto doc = parse_strict_json(bytes);
    if (!doc || !doc->isArray())
        return std::nullopt;
    QStringList argv;
    for (const QJsonValue &v : doc->array()) {
        // Our sender never writes anything else; a message that does is not ours to guess at.
        // No command line holds a NUL either (JSON can, as \u0000): the system would read such
        // a path only up to it, not as the text the rest of the program sees.
        if (!v.isString() || v.toString().contains(QChar(0)))
            return std::nullopt;
        argv << v.toString();
    }
    return argv;
}

namespace {

// Qt has no half-close, so the sending side is shut on the descriptor itself.
void _shutdown_send(QTcpSocket &sock)
{
#ifdef _WIN32
    ::shutdown(static_cast<SOCKET>(sock.socketDescriptor()), SD_SEND);
#else
    ::shutdown(static_cast<int>(sock.socketDescriptor()), SHUT_WR);
#endif
}

// The whole message, or nothing after a silent peer, an error, or more than IPC_MAX_BYTES.
std::optional<QByteArray> _receive(QTcpSocket &sock)
{
    QByteArray buf;
    while (buf.size() <= IPC_MAX_BYTES) {
        if (sock.bytesAvailable() == 0) {
            if (sock.state() != QAbstractSocket::ConnectedState)
                return buf; // the peer's half-close ended the message
            if (!sock.waitForReadyRead(IPC_READ_MS)) {
                if (sock.bytesAvailable() > 0)
                    continue;
                if (sock.error() == QAbstractSocket::RemoteHostClosedError)
                    return buf;
                return std::nullopt; // time-out or socket error
            }
            continue;
        }
        buf += sock.read(IPC_READ_CHUNK);
    }
    return std::nullopt; // cut at the size limit
}

} // namespace

bool forward_if_running(const QStringList &argv, quint16 port)
{
    QTcpSocket sock;
    sock.setProxy(QNetworkProxy::NoProxy);
    sock.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    if (!sock.waitForConnected(IPC_CONNECT_MS))
        return false;
    // A listener of another account must not learn our command line, nor keep us from
    // getting a window of our own.
    if (!_peer_is_same_user(sock)) {
        sock.abort();
        return false;
    }
    sock.write(encode_message(argv));
    while (sock.bytesToWrite() > 0 && sock.waitForBytesWritten(IPC_CONNECT_MS)) {
    }
    if (sock.bytesToWrite() == 0) {
        _shutdown_send(sock);
        // Keep our end open until the instance has read and closed: it looks up who we are
        // from our socket, which must still exist then. Normally that takes milliseconds; an
        // instance still held by a silent sender serves us once that sender's read times out,
        // which on a loaded machine can take a good while past those 5 s.
        sock.waitForDisconnected(2 * IPC_READ_MS);
    }
    sock.abort();
    return true;
}

void ipc_loop(QTcpServer &srv, const ChannelSink &deliver)
{
    for (;;) {
        // One wake-up can accept several connections at once, and waitForNewConnection() only
        // waits for the next new one: serve what is already queued before waiting again, or a
        // sender would sit unserved until somebody else connects.
        if (!srv.hasPendingConnections() && !srv.waitForNewConnection(-1))
            return;
        std::unique_ptr<QTcpSocket> sock(srv.nextPendingConnection());
        if (!sock) {
            if (srv.serverError() != QAbstractSocket::UnknownSocketError)
                return;
            continue;
        }
        if (_peer_is_same_user(*sock)) {
            sock->setReadBufferSize(IPC_READ_CHUNK);
            if (const auto bytes = _receive(*sock)) {
                if (const auto argv = decode_message(*bytes))
                    deliver(*argv);
            }
        }
        sock->abort();
    }
}

// The window instance's sink: the channel thread never touches App, it only posts.
static ChannelSink _apply_on_gui_thread(App &app)
{
    return [&app](const QStringList &argv) { app.post([&app, argv] { app.apply_args(argv); }); };
}

void ipc_loop(QTcpServer &srv, App &app)
{
    ipc_loop(srv, _apply_on_gui_thread(app));
}

quint16 open_channel_server(ChannelSink deliver, quint16 port)
{
    // The server lives on the thread that serves it (Qt sockets belong to their thread); the
    // caller waits only for the outcome of listen().
    auto opened = std::make_shared<std::promise<quint16>>();
    std::future<quint16> outcome = opened->get_future();
    QThread *thread = QThread::create([opened, port, deliver = std::move(deliver)] {
        QTcpServer srv;
        srv.setProxy(QNetworkProxy::NoProxy);
        srv.setListenBacklogSize(IPC_BACKLOG);
        // Qt enables address reuse on Unix; on Windows it deliberately leaves it off, which
        // there would let another program bind the same port.
        if (!srv.listen(QHostAddress(QHostAddress::LocalHost), port)) {
            opened->set_value(0);
            return;
        }
        opened->set_value(srv.serverPort());
        ipc_loop(srv, deliver);
        // Accepting failed for good: the listener closes with `srv`, so later starts find no
        // instance and open a window of their own instead of handing over to a deaf one.
    });
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
    return outcome.get();
}

quint16 open_channel_server(App &app, quint16 port)
{
    return open_channel_server(_apply_on_gui_thread(app), port);
}

// --- who is at the other end ---------------------------------------------------------------

#if defined(__linux__) || defined(_WIN32)

namespace {

// One row of /proc/net/tcp{,6} in the kernel's own text: addresses are the in-memory
// (network order) 32-bit words printed as host integers, ports in host order.
std::string _proc_endpoint(quint32 ipv4, quint16 port, bool v6)
{
    const unsigned word = qToBigEndian(ipv4);
    char text[48];
    if (!v6)
        std::snprintf(text, sizeof text, "%08X:%04X", word, unsigned(port));
    else // an IPv4 peer of an IPv6 socket appears in its v4-mapped form ::ffff:a.b.c.d
        std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", 0u, 0u, unsigned(qToBigEndian(quint32(0xFFFF))),
                      word, unsigned(port));
    return text;
}

// The states an unaccepted connection of a listener can show: its inode is still 0 then.
constexpr int TCP_ESTABLISHED = 0x01;
constexpr int TCP_SYN_RECV = 0x03;

bool _proc_owner_is(std::istream &in, const std::string &local, const std::string &remote, unsigned long uid)
{
    std::string line;
    std::getline(in, line); // heading
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string sl, loc, rem, st, queues, timer, retr, owner, timeout, inode;
        if (!(row >> sl >> loc >> rem >> st >> queues >> timer >> retr >> owner >> timeout >> inode))
            continue;
        if (loc != local || rem != remote)
            continue;
        // A socket no process holds any more (closed, or in TIME_WAIT, where the kernel prints
        // uid 0) proves nothing about who made it; only a listener's own fresh connection,
        // not yet accepted, has no inode and still names its owner.
        const int state = std::stoi(st, nullptr, 16);
        const bool held = inode != "0" || state == TCP_ESTABLISHED || state == TCP_SYN_RECV;
        return held && std::stoul(owner) == uid;
    }
    return false;
}

// Whether the peer's socket of this IPv4 loopback connection is held by `uid`, by the kernel's
// tables; `open` gives the text of /proc/net/tcp or /proc/net/tcp6 (nothing when unreadable).
bool _proc_peer_is(const QTcpSocket &sock, unsigned long uid,
                   const std::function<std::unique_ptr<std::istream>(const char *)> &open)
{
    bool ok_local = false;
    bool ok_peer = false;
    const quint32 local = sock.localAddress().toIPv4Address(&ok_local);
    const quint32 peer = sock.peerAddress().toIPv4Address(&ok_peer);
    if (!ok_local || !ok_peer)
        return false;
    // The peer's socket is the row whose local end is the peer and whose remote end is us.
    try {
        for (bool v6 : {false, true}) {
            const std::unique_ptr<std::istream> in = open(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
            if (in && _proc_owner_is(*in, _proc_endpoint(peer, sock.peerPort(), v6),
                                     _proc_endpoint(local, sock.localPort(), v6), uid))
                return true;
        }
    } catch (const std::exception &) {
        // an unreadable table: no proof, so no
    }
    return false;
}

} // namespace

#endif

#ifdef __linux__

bool _peer_is_same_user(const QTcpSocket &sock)
{
    return _proc_peer_is(sock, geteuid(), [](const char *table) { return std::make_unique<std::ifstream>(table); });
}

#elif defined(_WIN32)

namespace {

// The TOKEN_USER of a process, or an empty buffer.
std::vector<BYTE> _token_user(HANDLE process)
{
    std::vector<BYTE> buf;
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return buf;
    DWORD len = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &len);
    buf.resize(len);
    if (len == 0 || !GetTokenInformation(token, TokenUser, buf.data(), len, &len))
        buf.clear();
    CloseHandle(token);
    return buf;
}

bool _pid_is_same_user(DWORD pid)
{
    const std::vector<BYTE> mine = _token_user(GetCurrentProcess());
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return false;
    const std::vector<BYTE> theirs = _token_user(process);
    CloseHandle(process);
    if (mine.empty() || theirs.empty())
        return false;
    return EqualSid(reinterpret_cast<const TOKEN_USER *>(mine.data())->User.Sid,
                    reinterpret_cast<const TOKEN_USER *>(theirs.data())->User.Sid) != FALSE;
}

// The process that owns the IPv4 connection local -> remote (addresses in host order).
bool _owner_pid(quint32 local, quint16 local_port, quint32 remote, quint16 remote_port, DWORD &pid)
{
    std::vector<BYTE> buf;
    ULONG size = 0;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    for (int tries = 0; rc == ERROR_INSUFFICIENT_BUFFER && tries < 4; ++tries) {
        buf.resize(size);
        rc = GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, AF_INET,
                                 TCP_TABLE_OWNER_PID_ALL, 0);
    }
    if (rc != NO_ERROR)
        return false;
    const auto *table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(buf.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID &row = table->table[i];
        if (row.dwLocalAddr == htonl(local) && ntohs(u_short(row.dwLocalPort)) == local_port &&
            row.dwRemoteAddr == htonl(remote) && ntohs(u_short(row.dwRemotePort)) == remote_port) {
            pid = row.dwOwningPid;
            return true;
        }
    }
    return false;
}

// Wine's name, in its own DOS form, for a file of the Linux (or other Unix) system it runs on;
// nothing when this is not Wine.
std::optional<QString> _wine_host_file(const char *unix_path)
{
    using DosName = WCHAR *(CDECL *)(const char *);
    static const auto dos_name =
        reinterpret_cast<DosName>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name"));
    if (!dos_name)
        return std::nullopt;
    WCHAR *w = dos_name(unix_path);
    if (!w)
        return QString();
    const QString out = QString::fromWCharArray(w);
    HeapFree(GetProcessHeap(), 0, w);
    return out;
}

std::unique_ptr<std::istream> _wine_host_table(const char *unix_path)
{
    QFile f(_wine_host_file(unix_path).value_or(QString()));
    if (f.fileName().isEmpty() || !f.open(QIODevice::ReadOnly))
        return nullptr;
    return std::make_unique<std::istringstream>(f.readAll().toStdString());
}

// The effective user id of this process on the Unix system Wine runs on (whose /proc/self is
// this very process), or nothing.
std::optional<unsigned long> _wine_host_uid()
{
    const std::unique_ptr<std::istream> in = _wine_host_table("/proc/self/status");
    std::string line;
    while (in && std::getline(*in, line)) {
        std::istringstream row(line);
        std::string key;
        unsigned long real = 0, effective = 0;
        if (row >> key >> real >> effective && key == "Uid:")
            return effective;
    }
    return std::nullopt;
}

} // namespace

bool _peer_is_same_user(const QTcpSocket &sock)
{
    // Wine leaves the owner of every row of its TCP table at 0: under Wine, the system it runs on
    // tells who holds the peer's socket, as it does for a program of that system (another user's
    // program there is no process of Wine's at all, and cannot be named by a Windows process ID).
    if (_wine_host_file("/proc/self/status")) {
        const std::optional<unsigned long> me = _wine_host_uid();
        return me && _proc_peer_is(sock, *me, _wine_host_table);
    }
    bool ok_local = false;
    bool ok_peer = false;
    const quint32 local = sock.localAddress().toIPv4Address(&ok_local);
    const quint32 peer = sock.peerAddress().toIPv4Address(&ok_peer);
    DWORD pid = 0;
    if (!ok_local || !ok_peer || !_owner_pid(peer, sock.peerPort(), local, sock.localPort(), pid))
        return false;
    return _pid_is_same_user(pid);
}

#else

bool _peer_is_same_user(const QTcpSocket &)
{
    // No way to tell on this platform: refuse rather than trust any local account.
    return false;
}

#endif

} // namespace parvela
