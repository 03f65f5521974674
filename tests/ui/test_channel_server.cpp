// The single-instance channel over real loopback sockets: the wire format, both ends, the
// limits, and the same-user rule. The server here records what it receives, on a port of its
// own so that parvela instances started meanwhile on this machine cannot reach it.
#include "engine/constants.h"
#include "app/instance_channel.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include <mutex>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

using namespace parvela;

namespace {

std::mutex g_lock;
quint16 g_port = 0; // the recording server's
QList<QStringList> g_received;

QList<QStringList> received()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_received;
}

void clear_received()
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_received.clear();
}

// Runs fn on a QThread (Qt sockets want one) and returns once it has finished.
template <class Fn>
void on_thread(Fn fn)
{
    QThread *t = QThread::create(std::move(fn));
    t->start();
    QTRY_VERIFY_WITH_TIMEOUT(t->isFinished(), 15000);
    delete t;
}

// A sender that is not forward_if_running: writes raw bytes, half-closes, and waits for the
// server to close, as a well-behaved peer does.
void send_raw(const QByteArray &bytes)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress(QHostAddress::LocalHost), g_port);
    QVERIFY(s.waitForConnected(1500));
    s.write(bytes);
    while (s.bytesToWrite() > 0 && s.waitForBytesWritten(1500)) {
    }
    if (s.state() == QAbstractSocket::ConnectedState) {
#ifdef _WIN32
        ::shutdown(SOCKET(s.socketDescriptor()), SD_SEND);
#else
        ::shutdown(int(s.socketDescriptor()), SHUT_WR);
#endif
        s.waitForDisconnected(7000);
    }
}

// Sends a sentinel and waits for it: everything sent before it has then been dealt with.
QList<QStringList> received_after_sentinel()
{
    const QStringList sentinel{QStringLiteral("--sentinel"), QString::number(QDateTime::currentMSecsSinceEpoch())};
    bool ok = false;
    on_thread([&] { ok = forward_if_running(sentinel, g_port); });
    if (!ok)
        return {{QStringLiteral("sentinel not taken")}};
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000 && !received().contains(sentinel))
        QTest::qWait(10);
    QList<QStringList> got = received();
    if (got.isEmpty() || got.constLast() != sentinel)
        return {{QStringLiteral("sentinel missing")}};
    got.removeLast();
    return got;
}


// A program of the host system: on Linux from the search path; under Wine the Linux program
// through Wine's drive Z: (the root of the host's file system), which Wine starts as a program of
// the host, with the host's user ids. Empty when there is none.
QString host_program(const QString &name)
{
#ifdef _WIN32
    for (const char *dir : {"Z:/usr/bin/", "Z:/bin/"})
        if (QFileInfo::exists(QLatin1String(dir) + name))
            return QDir::toNativeSeparators(QLatin1String(dir) + name);
    return {};
#else
    return QStandardPaths::findExecutable(name);
#endif
}

// Runs `bash -c script` of the host (after `prefix`, such as setpriv and its options) to its end:
// its exit status, or -1 when it did not start or end within 10 s.
int run_host_script(QStringList cmd, const QString &script)
{
#ifdef _WIN32
    // Wine gives no handle that waits for a program of the host (nor pipes to it): the script
    // tells its end through a file of the host's.
    const QString done = QStringLiteral("/tmp/parvela-wine-%1.done").arg(QRandomGenerator::global()->generate(), 8, 16, QChar(u'0'));
    cmd << QStringLiteral("bash") << QStringLiteral("-c") << script + QStringLiteral("; echo $? > ") + done;
    QProcess p;
    p.setProgram(host_program(cmd.takeFirst()));
    p.setArguments(cmd);
    p.setStandardInputFile(QProcess::nullDevice());
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    if (!p.startDetached())
        return -1;
    QFile f(QStringLiteral("Z:") + done);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000) {
        if (f.open(QIODevice::ReadOnly)) {
            const QByteArray text = f.readAll();
            f.close();
            if (text.endsWith('\n')) {
                f.remove();
                return text.trimmed().toInt();
            }
        }
        QTest::qWait(50);
    }
    return -1;
#else
    cmd << QStringLiteral("bash") << QStringLiteral("-c") << script;
    QProcess p;
    p.start(cmd.takeFirst(), cmd);
    if (!p.waitForFinished(10000))
        return -1;
    return p.exitCode();
#endif
}

// Whether this process runs as root on the host (under Wine: the Linux process Wine runs it in).
bool host_root()
{
#ifdef _WIN32
    QFile f(QStringLiteral("Z:/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("Uid:"))
            return line.simplified().split(' ').value(2) == "0";
    return false;
#else
    return geteuid() == 0;
#endif
}

// Why a client cannot be run as another user here, or nothing when it can.
QString no_other_user()
{
    if (!host_root())
        return QStringLiteral("needs root to run a client as another user");
    if (host_program(QStringLiteral("setpriv")).isEmpty() || host_program(QStringLiteral("bash")).isEmpty())
        return QStringLiteral("needs setpriv and bash");
    return {};
}

// The recording server, opened once for the whole program (it cannot be closed again).
bool ensure_server()
{
    if (g_port == 0)
        g_port = open_channel_server(
            [](const QStringList &argv) {
                std::lock_guard<std::mutex> lock(g_lock);
                g_received << argv;
            },
            0);
    return g_port != 0;
}

// The messages as one line each, so that a failed comparison shows what arrived.
QString shown(const QList<QStringList> &messages)
{
    QStringList lines;
    for (const QStringList &m : messages)
        lines << QString::fromUtf8(encode_message(m)).left(80);
    return lines.join(u'\n');
}

// One JSON array holding one string, exactly `size` bytes long on the wire.
QByteArray message_of_size(qsizetype size)
{
    return "[\"" + QByteArray(size - 4, 'x') + "\"]";
}

} // namespace

class ChannelServerTest : public QObject {
    Q_OBJECT
private slots:
    void wire_format();
    void decode_data();
    void decode();
    void no_listener_means_no_instance();
    void server_opens_once();
    void forward_delivers_argv_intact();
    void raw_messages_data();
    void raw_messages();
    void silent_client_is_dropped_and_next_served();
    void other_user_is_refused_data();
    void other_user_is_refused();
    void other_user_gone_before_served_is_refused();
    void listener_of_other_user_is_not_trusted_data();
    void listener_of_other_user_is_not_trusted();
};

void ChannelServerTest::wire_format()
{
    const QStringList argv{QStringLiteral("--compress"), QStringLiteral("/tmp/中文 资料.txt"), QString(),
                           QStringLiteral("a\"b\\c")};
    const QByteArray wire = encode_message(argv);
    // Chinese travels as UTF-8, not as \u escapes; empty strings travel too.
    QCOMPARE(wire, QByteArray(R"(["--compress","/tmp/中文 资料.txt","","a\"b\\c"])"));
    QCOMPARE(decode_message(wire), std::optional<QStringList>(argv));
    QCOMPARE(encode_message({}), QByteArray("[]"));
}

void ChannelServerTest::decode_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QStringList>("argv");
    QTest::newRow("no bytes is the empty command line") << QByteArray() << true << QStringList();
    QTest::newRow("[]") << QByteArray("[]") << true << QStringList();
    QTest::newRow("spaces around") << QByteArray(" [\"a\"]\n") << true << QStringList{"a"};
    QTest::newRow("object") << QByteArray(R"({"argv":["a"]})") << false << QStringList();
    QTest::newRow("array with a number") << QByteArray(R"(["--compress",1])") << false << QStringList();
    QTest::newRow("nested array") << QByteArray(R"([["a"]])") << false << QStringList();
    QTest::newRow("string alone") << QByteArray(R"("a")") << false << QStringList();
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF[\"a\"]") << false << QStringList();
    QTest::newRow("bad UTF-8") << QByteArray("[\"\xC3\x28\"]") << false << QStringList();
    // Qt's parser on its own drops a U+FEFF that opens a string.
    QTest::newRow("name beginning with U+FEFF") << QByteArray("[\"\xEF\xBB\xBF" "a.txt\",\"\xEF\xBB\xBF\"]") << true
                                                << QStringList{QStringLiteral("\uFEFFa.txt"), QStringLiteral("\uFEFF")};
    QTest::newRow("NUL in an argument") << QByteArray(R"(["--extract-here","a.zip\u0000/../b.zip"])") << false
                                        << QStringList();
    QTest::newRow("cut short") << QByteArray("[\"a\"") << false << QStringList();
    QTest::newRow("garbage after") << QByteArray("[\"a\"]x") << false << QStringList();
}

void ChannelServerTest::decode()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, valid);
    QFETCH(QStringList, argv);
    const auto got = decode_message(bytes);
    QCOMPARE(got.has_value(), valid);
    if (valid)
        QCOMPARE(*got, argv);
}

void ChannelServerTest::no_listener_means_no_instance()
{
    // A port that was free a moment ago.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress(QHostAddress::LocalHost), 0));
    const quint16 port = probe.serverPort();
    probe.close();
    bool ok = true;
    on_thread([&] { ok = forward_if_running({QStringLiteral("--compress"), QStringLiteral("x")}, port); });
    QVERIFY(!ok);
}

void ChannelServerTest::server_opens_once()
{
    QVERIFY(ensure_server());
    // The port is now taken: a second server cannot open, and says so.
    QCOMPARE(open_channel_server([](const QStringList &) {}, g_port), quint16(0));
    // Bound to loopback only: another address of this machine finds nothing listening.
    for (const QHostAddress &a : QNetworkInterface::allAddresses()) {
        if (a.protocol() != QAbstractSocket::IPv4Protocol || a.isLoopback())
            continue;
        QTcpSocket s;
        s.connectToHost(a, g_port);
        QVERIFY2(!s.waitForConnected(1500), qPrintable(a.toString()));
    }
    QVERIFY(received_after_sentinel().isEmpty());
}

void ChannelServerTest::forward_delivers_argv_intact()
{
    QVERIFY(ensure_server());
    clear_received();
    // Paths as typed: not normalised, empty strings and duplicates kept for the dispatcher.
    const QStringList argv{QStringLiteral("--compress"), QStringLiteral("/tmp/报告 2024/第一章.docx"),
                           QString(), QStringLiteral("relative/b.txt"), QStringLiteral("relative/b.txt")};
    bool ok = false;
    on_thread([&] { ok = forward_if_running(argv, g_port); });
    QVERIFY(ok);
    QCOMPARE(shown(received_after_sentinel()), shown(QList<QStringList>{argv}));
}

void ChannelServerTest::raw_messages_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QList<QStringList>>("expected");
    QTest::newRow("empty connection counts as []") << QByteArray() << QList<QStringList>{QStringList{}};
    QTest::newRow("a JSON object is dropped") << QByteArray(R"({"0":"--compress","1":"x"})")
                                             << QList<QStringList>{};
    QTest::newRow("an array holding a number is dropped") << QByteArray(R"(["--compress",7])")
                                                         << QList<QStringList>{};
    QTest::newRow("bad JSON is dropped") << QByteArray(R"(["--compress",)") << QList<QStringList>{};
    QTest::newRow("1 MiB arrives whole")
        << message_of_size(1048576) << QList<QStringList>{{QString(1048576 - 4, u'x')}};
    QTest::newRow("1 MiB + 64 KiB + 1 is dropped") << message_of_size(1048576 + 65536 + 1) << QList<QStringList>{};
}

void ChannelServerTest::raw_messages()
{
    QVERIFY(ensure_server());
    QFETCH(QByteArray, bytes);
    QFETCH(QList<QStringList>, expected);
    clear_received();
    on_thread([&] { send_raw(bytes); });
    QCOMPARE(shown(received_after_sentinel()), shown(expected));
}

void ChannelServerTest::silent_client_is_dropped_and_next_served()
{
    QVERIFY(ensure_server());
    clear_received();
    QTcpSocket silent;
    silent.connectToHost(QHostAddress(QHostAddress::LocalHost), g_port);
    QVERIFY(silent.waitForConnected(1500));
    QElapsedTimer t;
    t.start();
    // Two senders queue behind the silent one. Once it is dropped the server accepts both in
    // one wake-up, and must serve the second without waiting for yet another connection.
    const QStringList first{QStringLiteral("--extract"), QStringLiteral("下一个.zip")};
    const QStringList second{QStringLiteral("--compress"), QStringLiteral("再下一个")};
    bool ok_first = false, ok_second = false;
    QThread *s1 = QThread::create([&] { ok_first = forward_if_running(first, g_port); });
    s1->start();
    QTest::qWait(300);
    QThread *s2 = QThread::create([&] { ok_second = forward_if_running(second, g_port); });
    s2->start();
    QVERIFY(silent.waitForDisconnected(8000));
    const qint64 dropped_after = t.elapsed();
    QVERIFY2(dropped_after >= 4500, qPrintable(QString::number(dropped_after)));
    QTRY_VERIFY_WITH_TIMEOUT(s1->isFinished() && s2->isFinished(), 12000);
    delete s1;
    delete s2;
    QVERIFY(ok_first && ok_second);
    QTRY_COMPARE_WITH_TIMEOUT(shown(received()), shown({first, second}), 5000);
}

void ChannelServerTest::other_user_is_refused_data()
{
    QTest::addColumn<QStringList>("prefix");
    QTest::addColumn<bool>("delivered");
    QTest::newRow("same user") << QStringList() << true;
    QTest::newRow("nobody") << QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"),
                                           QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups")}
                            << false;
}

void ChannelServerTest::other_user_is_refused()
{
    QVERIFY(ensure_server());
    QFETCH(QStringList, prefix);
    QFETCH(bool, delivered);
    if (const QString why = no_other_user(); !why.isEmpty())
        QSKIP(qPrintable(why));
    clear_received();
    // bash's /dev/tcp: a client that is not ours, holding its socket open for a second.
    const QStringList argv{QStringLiteral("--compress"), QStringLiteral("/home/victim")};
    const QString script = QStringLiteral("exec 3<>/dev/tcp/127.0.0.1/%1 && printf '%s' '%2' >&3 && sleep 1")
                               .arg(g_port)
                               .arg(QString::fromUtf8(encode_message(argv)));
    const int code = run_host_script(prefix, script);
    QVERIFY(code >= 0);
    if (delivered) // a refused client may see its write fail
        QCOMPARE(code, 0);
    QCOMPARE(shown(received_after_sentinel()), shown(delivered ? QList<QStringList>{argv} : QList<QStringList>{}));
}

void ChannelServerTest::other_user_gone_before_served_is_refused()
{
    QVERIFY(ensure_server());
    if (const QString why = no_other_user(); !why.isEmpty())
        QSKIP(qPrintable(why));
    clear_received();
    // While a silent client holds the server, nobody sends and closes at once. By the time it
    // is served its socket is a kernel leftover that names uid 0 (root, like this server): that
    // must not pass for a process of ours.
    QTcpSocket silent;
    silent.connectToHost(QHostAddress(QHostAddress::LocalHost), g_port);
    QVERIFY(silent.waitForConnected(1500));
    const QString script = QStringLiteral("exec 3<>/dev/tcp/127.0.0.1/%1 && printf '%s' '%2' >&3")
                               .arg(g_port)
                               .arg(QString::fromUtf8(encode_message({QStringLiteral("--compress"), "/x"})));
    QCOMPARE(run_host_script({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, script), 0);
    QVERIFY(silent.waitForDisconnected(8000));
    QCOMPARE(shown(received_after_sentinel()), shown(QList<QStringList>{}));
}

void ChannelServerTest::listener_of_other_user_is_not_trusted_data()
{
    QTest::addColumn<QStringList>("prefix");
    QTest::addColumn<bool>("trusted");
    QTest::newRow("same user") << QStringList() << true;
    QTest::newRow("nobody") << QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"),
                                           QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups")}
                            << false;
}

// Whether something listens on 127.0.0.1:`port`, by the host's table.
bool host_listening(quint16 port)
{
#ifdef _WIN32
    QFile f(QStringLiteral("Z:/proc/net/tcp"));
#else
    QFile f(QStringLiteral("/proc/net/tcp"));
#endif
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray local = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> row = line.simplified().split(' ');
        if (row.size() > 3 && row[1] == local && row[3] == "0A")
            return true;
    }
    return false;
}

// The client side: a listener of another account on the port learns nothing of the command line
// (the start then opens a window of its own); one of our own account takes it.
void ChannelServerTest::listener_of_other_user_is_not_trusted()
{
    QFETCH(QStringList, prefix);
    QFETCH(bool, trusted);
    if (const QString why = no_other_user(); !why.isEmpty())
        QSKIP(qPrintable(why));
    if (host_program(QStringLiteral("python3")).isEmpty())
        QSKIP("needs python3 for a listener");
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress(QHostAddress::LocalHost), 0));
    const quint16 port = probe.serverPort();
    probe.close();
    // Takes one connection and ends with the number of bytes it carried (10 and more), 0 when
    // it carried none, 1 when it was cut off or none came.
    const QString script = QStringLiteral(
        "python3 -c 'import socket,sys; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); "
        "s.bind((\"127.0.0.1\", %1)); s.listen(8); s.settimeout(8); c=s.accept()[0]; c.settimeout(5); "
        "d=c.recv(65536); sys.exit(min(len(d), 100))'").arg(port);
    int code = -2;
    QThread *listener = QThread::create([&] { code = run_host_script(prefix, script); });
    listener->start();
    QElapsedTimer t;
    t.start();
    while (!host_listening(port) && t.elapsed() < 8000)
        QTest::qWait(20);
    QVERIFY(host_listening(port));
    const QStringList argv{QStringLiteral("--compress"), QStringLiteral("C:\\私人\\合同.docx")};
    bool ok = !trusted;
    on_thread([&] { ok = forward_if_running(argv, port); });
    QVERIFY(listener->wait(15000));
    delete listener;
    QCOMPARE(ok, trusted);
    if (trusted)
        QCOMPARE(code, int(encode_message(argv).size()));
    else
        QVERIFY2(code == 0 || code == 1, qPrintable(QString::number(code)));
}

QTEST_MAIN(ChannelServerTest)
#include "test_channel_server.moc"
