// serve --http through real clients: Qt's HTTP client, raw sockets that never read, a WebSocket
// client, on simulated boards whose writes the trace shows.
#include "support/Files.h"
#include "support/Http.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTest>
#include <QWebSocket>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A connection that asks for a board's events and then never reads a byte.
int silentStream(quint16 port, const QByteArray& token) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const QByteArray request = "GET /api/v1/boards/sim1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Authorization: Bearer " +
                               token + "\r\n\r\n";
    ::send(fd, request.constData(), static_cast<std::size_t>(request.size()), MSG_NOSIGNAL);
    return fd;
}

// Whether the server has closed the connection (everything it sent read and dropped first).
bool closedByServer(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0)
            return true;
        if (got < 0)
            return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

qint64 residentKiB(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').front().toLongLong();
    return -1;
}

} // namespace

class TestHttp : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void routes_data();
    void routes();
    void access_data();
    void access();
    void writesTheBoardOnce();
    void longBodyRefusedEarly();
    void rateLimit();
    void eventsFollowEveryHand();
    void wedgedBoardHoldsUpOnlyItself();
    void silentStreamsDelayNobody();
    void webSocket();
    void foreignWebSocketRefused();
    void tls();
    void tokenFile();
    void warnsBeyondLoopbackWithoutTls();

private:
    HttpServe shared_;
};

void TestHttp::initTestCase() {
    QDir().mkpath(shared_.path("programs"));
    shared_.write("programs/lights.txt", "10000000-5\r\n01000000-5\r\n");
    // A program outside the folder, and a link to it inside: never played, nor listed.
    shared_.write("outside.txt", "11111111-5\r\n");
    QVERIFY(QFile::link(shared_.path("outside.txt"), shared_.path("programs/out.txt")));
    QVERIFY(shared_.startServing({QStringLiteral("--programs"), shared_.path("programs")}));
}

// Each route and each error it answers, one request at a time on one serve.
void TestHttp::routes_data() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("key"); // of the answer's JSON, to check when given
    QTest::addColumn<QString>("value");

    const QByteArray big(70 * 1024, ' ');
    QTest::newRow("boards") << QByteArray("GET") << "/api/v1/boards" << QByteArray() << 200
                            << "boards"
                            << "";
    QTest::newRow("board") << QByteArray("GET") << "/api/v1/boards/sim1" << QByteArray() << 200
                           << "program"
                           << "";
    QTest::newRow("no such board")
        << QByteArray("GET") << "/api/v1/boards/sim9" << QByteArray() << 404 << "error"
        << "";
    QTest::newRow("set") << QByteArray("PUT") << "/api/v1/boards/sim1/relays"
                         << QByteArray(R"({"relays":"10100000"})") << 200 << "relays"
                         << "10100000";
    QTest::newRow("set bad pattern") << QByteArray("PUT") << "/api/v1/boards/sim1/relays"
                                     << QByteArray(R"({"relays":"1012"})") << 400 << "error"
                                     << "";
    QTest::newRow("set not JSON") << QByteArray("PUT") << "/api/v1/boards/sim1/relays"
                                  << QByteArray("relays=1") << 400 << "error"
                                  << "";
    QTest::newRow("relay on") << QByteArray("PUT") << "/api/v1/boards/sim1/relays/4"
                              << QByteArray(R"({"on":true})") << 200 << "relays"
                              << "10110000";
    QTest::newRow("relay off") << QByteArray("PUT") << "/api/v1/boards/sim1/relays/1"
                               << QByteArray(R"({"on":false})") << 200 << "relays"
                               << "00110000";
    QTest::newRow("relay 9") << QByteArray("PUT") << "/api/v1/boards/sim1/relays/9"
                             << QByteArray(R"({"on":true})") << 404 << "error"
                             << "";
    QTest::newRow("relay bad body") << QByteArray("PUT") << "/api/v1/boards/sim1/relays/2"
                                    << QByteArray(R"({"on":"yes"})") << 400 << "error"
                                    << "";
    QTest::newRow("pulse") << QByteArray("POST") << "/api/v1/boards/sim1/relays/8/pulse"
                           << QByteArray(R"({"ms":60000})") << 200 << "relays"
                           << "00110001";
    QTest::newRow("pulse no length") << QByteArray("POST") << "/api/v1/boards/sim1/relays/7/pulse"
                                     << QByteArray() << 400 << "error"
                                     << "";
    QTest::newRow("programs") << QByteArray("GET") << "/api/v1/programs" << QByteArray() << 200
                              << "programs"
                              << "lights.txt";
    QTest::newRow("play text") << QByteArray("POST") << "/api/v1/boards/sim1/program"
                               << QByteArray(R"({"program":"11000000-50\n00000011-50\n",)"
                                             R"("resolution":10,"repeat":true})")
                               << 200 << "run"
                               << "running";
    QTest::newRow("pause") << QByteArray("POST") << "/api/v1/boards/sim1/program/pause"
                           << QByteArray() << 200 << "run"
                           << "paused";
    QTest::newRow("resume") << QByteArray("POST") << "/api/v1/boards/sim1/program/resume"
                            << QByteArray() << 200 << "run"
                            << "running";
    QTest::newRow("stop") << QByteArray("POST") << "/api/v1/boards/sim1/program/stop"
                          << QByteArray() << 200 << "run"
                          << "idle";
    QTest::newRow("play file") << QByteArray("POST") << "/api/v1/boards/sim1/program"
                               << QByteArray(R"({"name":"lights.txt","repeat":false})") << 200
                               << "rows"
                               << "2";
    QTest::newRow("play outside") << QByteArray("POST") << "/api/v1/boards/sim1/program"
                                  << QByteArray(R"({"name":"../boards.conf"})") << 400 << "error"
                                  << "";
    QTest::newRow("play link out") << QByteArray("POST") << "/api/v1/boards/sim1/program"
                                   << QByteArray(R"({"name":"out.txt"})") << 404 << "error"
                                   << "";
    QTest::newRow("play missing") << QByteArray("POST") << "/api/v1/boards/sim1/program"
                                  << QByteArray(R"({"name":"dark.txt"})") << 404 << "error"
                                  << "";
    QTest::newRow("play not steps") << QByteArray("POST") << "/api/v1/boards/sim1/program"
                                    << QByteArray(R"({"program":"lights.txt"})") << 400 << "error"
                                    << "";
    QTest::newRow("wrong method") << QByteArray("DELETE") << "/api/v1/boards" << QByteArray() << 405
                                  << "error"
                                  << "";
    QTest::newRow("no route") << QByteArray("GET") << "/api/v2/boards" << QByteArray() << 404
                              << "error"
                              << "";
    QTest::newRow("body over 64 KiB")
        << QByteArray("PUT") << "/api/v1/boards/sim1/relays" << big << 413 << "error"
        << "";
    QTest::newRow("page") << QByteArray("GET") << "/" << QByteArray() << 200 << ""
                          << "";
    QTest::newRow("script") << QByteArray("GET") << "/app.js" << QByteArray() << 200 << ""
                            << "";
}

void TestHttp::routes() {
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, key);
    QFETCH(QString, value);
    const HttpAnswer answer = shared_.request(method, path, body);
    QCOMPARE(answer.status, status);
    QVERIFY(!answer.header("Content-Security-Policy").isEmpty());
    if (key.isEmpty())
        return;
    QVERIFY2(answer.json().contains(key), answer.body.constData());
    const QJsonValue got = answer.json().value(key);
    if (!value.isEmpty())
        QCOMPARE(got.isArray() ? got.toVariant().toStringList().join(QLatin1Char(','))
                               : got.toVariant().toString(),
                 value);
}

// Who may read and who may change: the token in any of its three forms, and for the page's
// cookie an Origin of the server's own.
void TestHttp::access_data() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("proof");  // bearer, wrong, cookie, query, none
    QTest::addColumn<QString>("origin"); // own, foreign, none
    QTest::addColumn<int>("status");

    const QString relay = QStringLiteral("/api/v1/boards/sim1/relays/6");
    QTest::newRow("no token") << QByteArray("GET") << "/api/v1/boards"
                              << "none"
                              << "none" << 401;
    QTest::newRow("wrong token") << QByteArray("GET") << "/api/v1/boards"
                                 << "wrong"
                                 << "none" << 401;
    QTest::newRow("no token, page") << QByteArray("GET") << "/"
                                    << "none"
                                    << "none" << 401;
    QTest::newRow("cookie reads") << QByteArray("GET") << "/api/v1/boards"
                                  << "cookie"
                                  << "none" << 200;
    QTest::newRow("cookie, own origin") << QByteArray("PUT") << relay << "cookie"
                                        << "own" << 200;
    QTest::newRow("cookie, no origin") << QByteArray("PUT") << relay << "cookie"
                                       << "none" << 403;
    QTest::newRow("cookie, foreign") << QByteArray("PUT") << relay << "cookie"
                                     << "foreign" << 403;
    QTest::newRow("query changes nothing") << QByteArray("PUT") << relay + "?token=T"
                                           << "query"
                                           << "none" << 403;
    QTest::newRow("bearer, foreign") << QByteArray("PUT") << relay << "bearer"
                                     << "foreign" << 200;
    QTest::newRow("query to cookie") << QByteArray("GET") << "/?token=T"
                                     << "query"
                                     << "none" << 303;
}

void TestHttp::access() {
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QString, proof);
    QFETCH(QString, origin);
    QFETCH(int, status);
    HttpHeaders headers;
    if (proof == QLatin1String("bearer"))
        headers = shared_.bearer();
    else if (proof == QLatin1String("wrong"))
        headers = {{"Authorization", "Bearer 0123456789abcdef0123456789abcdef"}};
    else if (proof == QLatin1String("cookie"))
        headers = shared_.cookie();
    path.replace(QStringLiteral("token=T"), QStringLiteral("token=") + shared_.token);
    if (origin == QLatin1String("own"))
        headers.append(qMakePair(QByteArray("Origin"), shared_.origin()));
    else if (origin == QLatin1String("foreign"))
        headers.append(qMakePair(QByteArray("Origin"), QByteArray("http://evil.example")));
    const QByteArray body = method == "PUT" ? QByteArray(R"({"on":true})") : QByteArray();
    const HttpAnswer answer = shared_.request(method, path, body, headers);
    QCOMPARE(answer.status, status);
    if (status == 303) {
        QCOMPARE(answer.header("Location"), QByteArray("/"));
        const QByteArray cookie = answer.header("Set-Cookie");
        QVERIFY(cookie.startsWith("tambrook_token=" + shared_.token + ";"));
        QVERIFY(cookie.contains("HttpOnly") && cookie.contains("SameSite=Strict"));
    }
}

// One PUT, one write of the board.
void TestHttp::writesTheBoardOnce() {
    QCOMPARE(shared_.request("POST", "/api/v1/boards/sim1/program/stop").status, 200);
    QCOMPARE(
        shared_.request("PUT", "/api/v1/boards/sim1/relays", R"({"relays":"00000000"})").status,
        200);
    QTRY_COMPARE(shared_.allWrites().last(), QStringLiteral("write 00 ok"));
    const qsizetype before = shared_.allWrites().size();
    QCOMPARE(
        shared_.request("PUT", "/api/v1/boards/sim1/relays/3", R"({"on":true})").json()["relays"],
        QStringLiteral("00100000"));
    QTRY_COMPARE(shared_.allWrites().mid(before), QStringList{QStringLiteral("write 04 ok")});
    QTest::qWait(100);
    QCOMPARE(shared_.allWrites().mid(before), QStringList{QStringLiteral("write 04 ok")});
}

// A body that says it is 100 MB is refused once 64 KiB and a head have come, not after it all:
// the server holds no more of it than that.
void TestHttp::longBodyRefusedEarly() {
    const int put = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(shared_.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::connect(put, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const QByteArray head = "PUT /api/v1/boards/sim1/relays HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Authorization: Bearer " +
                            shared_.token + "\r\nContent-Length: 100000000\r\n\r\n";
    const QByteArray chunk = head + QByteArray(200 * 1024, ' ');
    ::send(put, chunk.constData(), static_cast<std::size_t>(chunk.size()), MSG_NOSIGNAL);
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    char buffer[4096];
    while (!answer.contains("\r\n\r\n") && clock.elapsed() < 3000) {
        const ssize_t got = ::recv(put, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0)
            answer.append(buffer, got);
        else
            QTest::qWait(10);
    }
    ::close(put);
    QVERIFY2(answer.startsWith("HTTP/1.1 413"), answer.constData());
}

// Ten wrong tokens within a minute, and the address is refused whatever it sends.
void TestHttp::rateLimit() {
    HttpServe rig;
    QVERIFY(rig.startServing());
    const HttpHeaders wrong{{"Authorization", "Bearer nope"}};
    for (int failure = 0; failure < 10; ++failure)
        QCOMPARE(rig.request("GET", "/api/v1/boards", {}, wrong).status, 401);
    QCOMPARE(rig.request("GET", "/api/v1/boards").status, 429);
    QCOMPARE(rig.request("PUT", "/api/v1/boards/sim1/relays", R"({"relays":"11111111"})").status,
             429);
    QVERIFY(rig.log().refresh().contains(QStringLiteral("refused for a minute")));
}

// The stream tells the state first and then a change made by another hand (the command line),
// the board's absence and return, and a run: its rows once, then the current row counting down.
void TestHttp::eventsFollowEveryHand() {
    HttpServe rig;
    QVERIFY(rig.startServing());
    QNetworkAccessManager client;
    QNetworkRequest request{QUrl(rig.base + "/api/v1/boards/sim1/events")};
    request.setRawHeader("Authorization", "Bearer " + rig.token);
    QNetworkReply* reply = client.get(request);
    QByteArray events;
    connect(reply, &QNetworkReply::readyRead, this, [&] { events += reply->readAll(); });
    QTRY_VERIFY(events.contains("\"relays\":\"00000000\""));
    QVERIFY(events.contains("\"program\":"));
    QCOMPARE(rig.run({QStringLiteral("on"), QStringLiteral("5")}).status, 0);
    QTRY_VERIFY_WITH_TIMEOUT(events.contains("\"relays\":\"00001000\""), 1000);
    rig.write("unplugged", "1\n");
    QTRY_VERIFY_WITH_TIMEOUT(events.contains("\"present\":false"), 5000);
    const HttpAnswer absent = rig.request("PUT", "/api/v1/boards/sim1/relays/2", R"({"on":true})");
    QCOMPARE(absent.status, 409);
    QCOMPARE(rig.request("POST", "/api/v1/boards/sim1/program/stop").status, 200);
    events.clear();
    rig.write("unplugged", "");
    QTRY_VERIFY_WITH_TIMEOUT(events.contains("\"present\":true"), 5000);

    events.clear();
    QCOMPARE(rig.request("POST", "/api/v1/boards/sim1/program",
                         R"({"program":"10000000-900\r\n01000000-900\r\n","resolution":1})")
                 .status,
             200);
    QTest::qWait(600); // the first step held: its delay counts down in "step"
    QCOMPARE(events.count("\"program\":[\"10000000-"), 1);
    QVERIFY(events.count("\"step\":\"10000000-") >= 3);
    reply->abort();
    reply->deleteLater();
}

// A board whose calls hang 300 ms holds up its own requests, not another board's, nor reading.
void TestHttp::wedgedBoardHoldsUpOnlyItself() {
    HttpServe rig(2);
    QVERIFY(rig.startServing());
    rig.write("wedged", "2\n");
    QNetworkAccessManager client;
    QNetworkRequest slow{QUrl(rig.base + "/api/v1/boards/sim2/relays")};
    slow.setRawHeader("Authorization", "Bearer " + rig.token);
    QNetworkReply* stuck = client.put(slow, QByteArray(R"({"relays":"11111111"})"));
    QTest::qWait(50); // the write is in the board's call by now
    QElapsedTimer took;
    took.start();
    QCOMPARE(rig.request("PUT", "/api/v1/boards/sim1/relays/1", R"({"on":true})").status, 200);
    QCOMPARE(rig.request("GET", "/api/v1/boards").status, 200);
    QVERIFY2(took.elapsed() < 150, QByteArray::number(took.elapsed()).constData());
    QTRY_VERIFY(stuck->isFinished());
    // It stopped answering, and is served as not there until it is back.
    QCOMPARE(stuck->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 409);
    stuck->deleteLater();
}

// 200 streams that never read: the oldest beyond 64 are closed, the server keeps answering
// within its usual time, and its memory does not grow with what they do not take (each program
// played sends every stream its rows, some 70 KB).
void TestHttp::silentStreamsDelayNobody() {
    HttpServe rig;
    QVERIFY(rig.startServing());
    std::vector<int> streams;
    for (int i = 0; i < 200; ++i)
        streams.push_back(silentStream(rig.port, rig.token));
    QVERIFY(std::all_of(streams.begin(), streams.end(), [](int fd) { return fd >= 0; }));
    QCOMPARE(rig.request("GET", "/api/v1/boards").status, 200);
    const qint64 before = residentKiB(rig.serve.processId());
    QByteArray rows;
    for (int row = 0; row < 5000; ++row)
        rows += "00000000-9\\n";
    qint64 longest = 0;
    for (int change = 0; change < 30; ++change) {
        QElapsedTimer took;
        took.start();
        const QByteArray pattern = change % 2 ? "10101010" : "01010101";
        QCOMPARE(
            rig.request("PUT", "/api/v1/boards/sim1/relays", R"({"relays":")" + pattern + R"("})")
                .status,
            200);
        longest = std::max(longest, took.elapsed());
        QCOMPARE(rig.request("POST", "/api/v1/boards/sim1/program",
                             R"({"program":")" + rows + R"(","resolution":100})")
                     .status,
                 200);
        QTest::qWait(60); // past the events' gap, so that each program is told
    }
    QVERIFY2(longest < 1000, QByteArray::number(longest).constData());
    const qint64 grown = residentKiB(rig.serve.processId()) - before;
    // Without the bound it grew by some 300 MiB; a few MiB with it (more under ThreadSanitizer,
    // whose shadow memory counts too). AddressSanitizer keeps what is freed a while.
#ifndef TAMBROOK_SANITIZED
    QVERIFY2(grown < 96 * 1024, QByteArray::number(grown).constData());
#endif
    int closed = 0;
    for (const int fd : streams) {
        closed += closedByServer(fd) ? 1 : 0;
        ::close(fd);
    }
    QCOMPARE(closed, 200 - 64);
}

void TestHttp::webSocket() {
    QWebSocket socket;
    QNetworkRequest request{QUrl(QString(shared_.base).replace("http:", "ws:") + "/api/v1/ws")};
    request.setRawHeader("Authorization", "Bearer " + shared_.token);
    QList<QJsonObject> heard;
    connect(&socket, &QWebSocket::textMessageReceived, this, [&](const QString& message) {
        heard.append(QJsonDocument::fromJson(message.toUtf8()).object());
    });
    socket.open(request);
    QTRY_COMPARE(socket.state(), QAbstractSocket::ConnectedState);
    socket.sendTextMessage(QStringLiteral("{\"request\":"));
    QTRY_COMPARE(heard.size(), 1);
    QCOMPARE(heard[0]["ok"], false);
    QCOMPARE(heard[0]["error"], QStringLiteral("malformed JSON"));
    socket.sendTextMessage(QStringLiteral(R"({"request":"on","relays":[7]})"));
    QTRY_COMPARE(heard.size(), 2);
    QCOMPARE(heard[1]["ok"], false); // names no board
    socket.sendTextMessage(
        QStringLiteral(R"({"request":"set","relays":"00000000","board":"sim1"})"));
    socket.sendTextMessage(QStringLiteral(R"({"request":"watch","board":"sim1"})"));
    QTRY_COMPARE(heard.size(), 4);
    QCOMPARE(heard[2]["relays"], QStringLiteral("00000000"));
    QCOMPARE(heard[3]["ok"], true);
    QCOMPARE(shared_.request("PUT", "/api/v1/boards/sim1/relays/2", R"({"on":true})").status, 200);
    QTRY_COMPARE(heard.size(), 5);
    QCOMPARE(heard[4]["event"], QStringLiteral("state"));
    QCOMPARE(heard[4]["relays"], QStringLiteral("01000000"));
    QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
}

// A page of another origin never gets a WebSocket, even with the cookie; nor does anyone
// without the token.
void TestHttp::foreignWebSocketRefused() {
    const QUrl url(QString(shared_.base).replace("http:", "ws:") + "/api/v1/ws");
    for (const auto& [origin, headers] :
         {std::pair{QStringLiteral("http://evil.example"), shared_.cookie()},
          std::pair{QString(shared_.origin()), HttpHeaders{}}}) {
        QWebSocket socket(origin);
        QNetworkRequest request(url);
        for (const auto& [name, value] : headers)
            request.setRawHeader(name, value);
        bool refused = false;
        connect(&socket, &QWebSocket::disconnected, this, [&] { refused = true; });
        connect(&socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                [&] { refused = true; });
        socket.open(request);
        QTRY_VERIFY(refused);
        QVERIFY(socket.state() != QAbstractSocket::ConnectedState);
    }
}

void TestHttp::tls() {
    HttpServe rig;
    const auto openssl = [&](const QStringList& arguments) {
        QProcess process;
        process.setWorkingDirectory(rig.path("."));
        process.start(QStringLiteral("openssl"), arguments);
        return process.waitForFinished(20000) && process.exitCode() == 0;
    };
    QVERIFY(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key",
                     "-out", "server.crt", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                     "subjectAltName=IP:127.0.0.1"}));
    QVERIFY(rig.startServing({QStringLiteral("--http-cert"), rig.path("server.crt"),
                              QStringLiteral("--http-key"), rig.path("server.key")}));
    QVERIFY(rig.base.startsWith(QStringLiteral("https://")));
    rig.caFile = rig.path("server.crt");
    QCOMPARE(rig.request("GET", "/api/v1/boards").status, 200);
    // Plain HTTP to it gets no answer.
    QCOMPARE(httpRequest("GET", QString(rig.base).replace("https:", "http:") + "/api/v1/boards", {},
                         rig.bearer())
                 .status,
             0);
}

// A token file given is read and kept as it is; one that is not there is made, for its user only.
void TestHttp::tokenFile() {
    HttpServe rig;
    rig.write("token", "my-own-token\n");
    QVERIFY(rig.startServing({QStringLiteral("--http-token-file"), rig.path("token")}));
    QCOMPARE(rig.token, QByteArray("my-own-token"));
    rig.stopServing();
    QFile::remove(rig.path("token"));
    QVERIFY(rig.startServing({QStringLiteral("--http-token-file"), rig.path("token")}));
    QCOMPARE(rig.token.size(), 32);
    QCOMPARE(readFile(rig.path("token")), rig.token + "\n");
    QCOMPARE(QFile(rig.path("token")).permissions(),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    const QByteArray made = rig.token;
    rig.stopServing();
    QVERIFY(rig.startServing({QStringLiteral("--http-token-file"), rig.path("token")}));
    QCOMPARE(rig.token, made);
}

void TestHttp::warnsBeyondLoopbackWithoutTls() {
    HttpServe rig;
    QVERIFY(rig.startServing({QStringLiteral("--http"), QStringLiteral("0.0.0.0:0")}));
    QVERIFY(rig.log().text().contains(QStringLiteral("beyond this machine without TLS")));
    QCOMPARE(rig.request("GET", "/api/v1/boards").status, 200);
}

QTEST_GUILESS_MAIN(TestHttp)
#include "test_http.moc"
