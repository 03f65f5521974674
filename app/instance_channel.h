#pragma once
// The single-instance channel. A plain start hands its command line to the window instance
// already running for this user, over TCP 127.0.0.1:IPC_PORT: one connection carries the UTF-8
// JSON text of one array of strings (non-ASCII written as itself), ended by the sender's
// half-close. No reply is sent.
//
// Only processes of the same user may talk to each other: the server refuses a peer whose
// socket belongs to another account, and the client hands over only to a listener of its own
// account (otherwise it becomes a window instance itself).
#include "engine/constants.h"

#include <QByteArray>
#include <QStringList>

#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace parvela {

class App;

inline constexpr int IPC_CONNECT_MS = 1500;          // connecting, and each send
inline constexpr int IPC_READ_MS = 5000;             // each receive
inline constexpr qsizetype IPC_MAX_BYTES = 1048576;  // a message must fit in this
inline constexpr qsizetype IPC_READ_CHUNK = 65536;   // bytes taken per receive
// Connections waiting to be served. The instance serves one at a time, and a file manager that
// opens many files at once starts that many of us together: when the queue is full the kernel
// drops the surplus, those starts give up after IPC_CONNECT_MS and open windows of their own.
// The kernel still caps this at its own limit (net.core.somaxconn).
inline constexpr int IPC_BACKLOG = 1024;

// The wire form of a command line, and back. decode_message gives nothing for anything but
// an array of strings in strict UTF-8, none holding a NUL; no bytes at all is the empty
// command line.
QByteArray encode_message(const QStringList &argv);
std::optional<QStringList> decode_message(const QByteArray &bytes);

// Client side. True when a window instance of this user took the connection (the caller then
// ends), whether or not the sending went through; false when none is listening. `port` is
// IPC_PORT but for tests, which keep clear of the real channel.
bool forward_if_running(const QStringList &argv, quint16 port = IPC_PORT);

// Called on the channel thread with every command line received.
using ChannelSink = std::function<void(const QStringList &)>;

// Serves connections one at a time for the life of the process; returns only when accepting
// fails. Must run on the thread that owns `srv`.
void ipc_loop(QTcpServer &srv, const ChannelSink &deliver);
// The window instance's loop: each command line becomes an apply_args call on the GUI thread.
void ipc_loop(QTcpServer &srv, App &app);

// Opens the listening socket (127.0.0.1:`port` only, backlog IPC_BACKLOG) and serves it on a background
// thread that never keeps the process alive. Returns the port it listens on (port 0 picks a
// free one), or 0 when it could not be opened (the port is taken, no network): the instance
// then runs without a server.
quint16 open_channel_server(ChannelSink deliver, quint16 port = IPC_PORT);
quint16 open_channel_server(App &app, quint16 port = IPC_PORT);

// Whether the socket at the other end of this loopback connection belongs to a process running
// as the same user as this one. Fails closed: anything it cannot establish counts as no.
bool _peer_is_same_user(const QTcpSocket &sock);

} // namespace parvela
