// The listeners against hand-made bytes: malformed SOCKS and HTTP requests
// each end their own connection with the protocol's answer while the port
// keeps serving; CONNECT over HTTP/1.0; a SOCKS5 UDP association that only
// its own client may use, and only while its control connection lasts.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>

#include "tests/listener_e2e/fixture.h"
#include "tests/tunnel_e2e/child.h"

namespace harlix::e2e {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using tunnel::road::testing::Client;
using tunnel::road::testing::EchoServer;

// Talks to real listeners on loopback in hand-built bytes and checks what comes back. Each test
// builds a Listeners object, which resets the tunnel and routes everything DIRECT, then opens the
// ports it needs and reaches them through Client or UdpClient. Ports go on the wire high byte
// first, so 80 becomes 00 50. ReadToClose turns the end of a connection into a string that can be
// compared. The WebSocket test runs a Python echo server and skips when that is not available.
std::string Port2(std::uint16_t p) { return {static_cast<char>(p >> 8), static_cast<char>(p & 0xff)}; }
const std::string kLoopback = "\x7f\x00\x00\x01"s;

// A SOCKS5 CONNECT to 127.0.0.1:`port` without authentication.
std::string Socks5Connect(std::uint16_t port) { return "\x05\x01\x00\x05\x01\x00\x01"s + kLoopback + Port2(port); }

// Everything the server sends until it closes (or 3 s pass). A close with
// unread input reaches the client as a reset, which ends the read early.
std::string ReadToClose(Client& c) {
  std::string all;
  // An empty chunk is an orderly close; a failed Recv may be a reset or the time-out, and the
  // elapsed time tells them apart. A reset comes quickly, a silent server uses up the 3 s, so the
  // limit of 2 s lies between. The marker matches no expected answer.
  const auto start = std::chrono::steady_clock::now();
  while (auto got = c.Recv()) {
    if (got->empty()) return all;
    all += *got;
  }
  return std::chrono::steady_clock::now() - start < 2s ? all : all + "<no close>";
}

TEST(MixedPortRawInput, MalformedRequestsEndOnlyTheirConnection) {
  Listeners listeners;
  EchoServer echo;
  auto& mixed = listeners.Start(Kind::kMixed);
  const auto at = *netip::AddrPort::Parse(mixed.Address());
  std::string header_flood = "GET http://127.0.0.1/ HTTP/1.1\r\n";
  for (int i = 0; i < 300; ++i) header_flood += "X-" + std::to_string(i) + ": v\r\n";
  header_flood += "\r\n";
  struct Case {
    const char* name;
    std::string send;
    std::string answer;  // everything the server writes before it closes
  };
  const Case cases[] = {
      {"nothing at all", "", ""},
      {"SOCKS4 BIND", "\x04\x02\x00\x50"s + kLoopback + "\0"s, ""},
      {"SOCKS4 user id without bound", "\x04\x01\x00\x50"s + kLoopback + std::string(4000, 'u'), ""},
      {"SOCKS4a name without bound", "\x04\x01\x00\x50\x00\x00\x00\x01\0"s + std::string(1000, 'h'), ""},
      {"SOCKS5 truncated greeting", "\x05\x03\x00"s, ""},
      {"SOCKS5 BIND", "\x05\x01\x00\x05\x02\x00\x01"s + kLoopback + Port2(80), "\x05\x00"s},
      {"SOCKS5 address type 2", "\x05\x01\x00\x05\x01\x00\x02"s + kLoopback + Port2(80), "\x05\x00"s},
      {"SOCKS5 truncated name", "\x05\x01\x00\x05\x01\x00\x03\x40"s + "short", "\x05\x00"s},
      {"not HTTP", "HELLO THERE\r\n\r\n", ""},
      {"wrong HTTP version", "GET http://127.0.0.1/ HTTP/2.0\r\n\r\n", ""},
      {"header flood", header_flood, ""},
      {"head without end", "GET http://127.0.0.1/ HTTP/1.1\r\nX: " + std::string(70000, 'x'), ""},
      {"origin form", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"bad Content-Length", "POST http://127.0.0.1/ HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(at);
    ASSERT_TRUE(client.connected());
    client.Send(c.send);
    // Ending the client's side tells the listener that truncated input will not be completed;
    // otherwise it might wait for the rest and the read would time out.
    client.ShutdownWrite();
    EXPECT_EQ(ReadToClose(client), c.answer);
  }
  // The port still serves.
  Client good(at);
  good.Send(Socks5Connect(echo.TcpAddr().port()));
  // Two bytes of method choice, then a ten-byte reply: version, status, reserved, address type,
  // four address bytes and two port bytes. The bound address and port are left unchecked.
  EXPECT_EQ(good.RecvN(2 + 10).substr(0, 4), "\x05\x00\x05\x00"s);
  good.Send("ping");
  EXPECT_EQ(good.RecvN(4), "ping");
}

TEST(HttpPort, ConnectOverHttp10AndASocksByteIsNotHttp) {
  Listeners listeners;
  EchoServer echo;
  auto& http = listeners.Start(Kind::kHTTP);
  auto& socks = listeners.Start(Kind::kSOCKS);
  Client c(*netip::AddrPort::Parse(http.Address()));
  c.Send("CONNECT 127.0.0.1:" + std::to_string(echo.TcpAddr().port()) + " HTTP/1.0\r\n\r\nearly");
  // The status line with its blank line is 39 bytes. The 5 bytes after it were sent together with
  // the request head and come back only if the proxy forwards them.
  EXPECT_EQ(c.RecvN(39 + 5), "HTTP/1.0 200 Connection established\r\n\r\nearly");
  // The SOCKS port drops anything that is not version 4 or 5 unanswered.
  Client s(*netip::AddrPort::Parse(socks.Address()));
  s.Send("GET http://127.0.0.1/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ReadToClose(s), "");
}

// A UDP socket on 127.0.0.1 with a receive time-out.
class UdpClient {
 public:
  // Binding to port 0 makes the kernel pick a port now, so Port() can name it in the association
  // request before anything is sent.
  UdpClient() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // 400000 microseconds is 0.4 s, the price of each check that expects silence.
    timeval tv{0, 400000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpClient() { ::close(fd_); }
  std::uint16_t Port() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }
  void SendTo(std::uint16_t port, const std::string& b) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // One datagram, or "" after the time-out.
  std::string Recv() {
    char buf[2048];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : "";
  }

 private:
  int fd_ = -1;
};

TEST(Socks5UdpAssociate, OnlyTheAssociatedClientWhileItsControlConnectionLasts) {
  Listeners listeners;
  EchoServer echo;
  auto& mixed = listeners.Start(Kind::kMixed);
  auto& relay = listeners.StartUDP(mixed);
  const std::uint16_t relay_port = PortOf(relay.Address());
  ASSERT_EQ(relay_port, PortOf(mixed.Address()));
  // The SOCKS5 UDP header: two reserved bytes, fragment number 0, address type 1 for IPv4, then
  // the destination; 10 bytes before the payload.
  const std::string to_echo = "\x00\x00\x00\x01"s + kLoopback + Port2(echo.UdpAddr().port());

  UdpClient client, stranger;
  // Before any association nothing is relayed.
  client.SendTo(relay_port, to_echo + "early");
  EXPECT_EQ(client.Recv(), "");

  auto control = std::make_unique<Client>(*netip::AddrPort::Parse(mixed.Address()));
  // Command 3 is UDP ASSOCIATE; the address and port in it are those the client will send from.
  control->Send("\x05\x01\x00\x05\x03\x00\x01"s + kLoopback + Port2(client.Port()));
  const std::string reply = control->RecvN(2 + 10);
  ASSERT_EQ(reply, "\x05\x00\x05\x00\x00\x01"s + kLoopback + Port2(relay_port));
  control->Send("anything is discarded");

  client.SendTo(relay_port, to_echo + "ping");
  EXPECT_EQ(client.Recv(), to_echo + "ping") << "the reply names the echo server as its source";
  // The stranger shares the client's IP address and differs in port alone, so a check of the
  // address by itself would let it through.
  stranger.SendTo(relay_port, to_echo + "sneak");
  EXPECT_EQ(stranger.Recv(), "");
  // Fragment number 1 instead of 0; the datagram is otherwise well formed and must be dropped.
  client.SendTo(relay_port, "\x00\x00\x01\x01"s + kLoopback + Port2(echo.UdpAddr().port()) + "fragment");
  EXPECT_EQ(client.Recv(), "");

  control.reset();
  // The association ends with its control connection.
  EXPECT_TRUE(WaitUntil(
      [&] {
        // The relay may notice the close a little later, so a datagram can still be answered at
        // first; the probe repeats until one stays unanswered for 0.4 s.
        client.SendTo(relay_port, to_echo + "late");
        return client.Recv().empty();
      },
      3s));
}

}  // namespace
}  // namespace harlix::e2e

namespace harlix::e2e {
namespace {

// A WebSocket echo server (python3-websockets) behind the HTTP port: the
// upgrade is answered 101 and then frames flow both ways.
TEST(HttpPortUpgrade, WebSocketThroughTheProxy) {
  const std::string python = FindProgram({"/usr/bin/python3"});
  if (python.empty() || std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-websockets is not installed (Debian package python3-websockets)";
  }
  TempDir dir;
  const auto script = dir.path() / "echo.py";
  {
    std::ofstream out(script);
    out << "import asyncio, sys, websockets\n"
           "async def echo(ws, path=None):\n"
           "    async for m in ws:\n"
           "        await ws.send(m)\n"
           "async def main():\n"
           "    async with websockets.serve(echo, '127.0.0.1', int(sys.argv[1])):\n"
           "        await asyncio.Future()\n"
           "asyncio.run(main())\n";
  }
  const std::uint16_t port = FreeLoopbackPort();
  auto server = Child::Start({python, script.string(), std::to_string(port)}, dir.path(), dir.path() / "ws.out",
                             dir.path() / "ws.err");
  ASSERT_TRUE(server && WaitTcpListening(port, 15s)) << ReadFile(dir.path() / "ws.err");

  Listeners listeners;
  auto& http = listeners.Start(Kind::kHTTP);
  Client c(*netip::AddrPort::Parse(http.Address()));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  c.Send("GET http://" + host + "/ HTTP/1.1\r\nHost: " + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\nProxy-Connection: keep-alive\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto got = c.Recv();
    if (!got || got->empty()) break;
    head += *got;
  }
  EXPECT_EQ(head.substr(0, 13), "HTTP/1.1 101 ") << head;
  // This value is derived from the key sent above, so it shows that the key reached the server and
  // the answer came back unchanged.
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
  // A masked text frame "hi" comes back unmasked.
  const unsigned char mask[4] = {1, 2, 3, 4};
  // 0x81 is a final text frame; 0x82 is the mask bit plus length 2. Client frames must be masked:
  // h, 0x68, becomes 0x69 with mask byte 1, and i, 0x69, becomes 0x6b with mask byte 2.
  std::string frame = "\x81\x82"s + std::string(reinterpret_cast<const char*>(mask), 4);
  frame += static_cast<char>('h' ^ mask[0]);
  frame += static_cast<char>('i' ^ mask[1]);
  c.Send(frame);
  EXPECT_EQ(c.RecvN(4), "\x81\x02hi"s);
}

}  // namespace
}  // namespace harlix::e2e
