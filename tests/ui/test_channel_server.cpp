// The single-instance channel over real loopback sockets: the wire format, both ends, the
// limits, and the same-user rule. The server here records what it receives, on a port of its
// own so that parvela instances started meanwhile on this machine cannot reach it.
#include "engine/constants.h"
#include "app/instance_channel.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QProcess>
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


// Why a client cannot be run as another user here, or nothing when it can.
QString no_other_user()
{
#ifdef _WIN32
    return QStringLiteral("runs the client under setpriv");
#else
    if (geteuid() != 0)
        return QStringLiteral("needs root to run a client as another user");
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("bash")).isEmpty())
        return QStringLiteral("needs setpriv and bash");
    return {};
#endif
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
    QStringList cmd = prefix;
    cmd << QStringLiteral("bash") << QStringLiteral("-c") << script;
    QProcess p;
    p.start(cmd.takeFirst(), cmd);
    QVERIFY(p.waitForFinished(10000));
    if (delivered) // a refused client may see its write fail
        QCOMPARE(p.exitCode(), 0);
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
    QProcess p;
    p.start(QStringLiteral("setpriv"), {"--reuid=65534", "--regid=65534", "--clear-groups", "bash", "-c", script});
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 0);
    QVERIFY(silent.waitForDisconnected(8000));
    QCOMPARE(shown(received_after_sentinel()), shown(QList<QStringList>{}));
}

QTEST_MAIN(ChannelServerTest)
#include "test_channel_server.moc"
