#include "testutil/hostile_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace darovidiz::testutil {

namespace {

// The answer to raw, or none when the server closed the connection without one. The poll bound
// only keeps a broken server from hanging the test.
std::optional<std::pair<int, std::string>> Exchange(uint16_t port, const std::string& raw) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string_view rest = raw;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      char chunk[16384];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
      // One answer is enough: its header block and the body its length declares.
      const size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t length = 0;
      for (size_t at = 0; at < end;) {
        const size_t eol = got.find("\r\n", at);
        std::string line = got.substr(at, eol - at);
        for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (line.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
        at = eol + 2;
      }
      if (got.size() >= end + 4 + length) {
        got.resize(end + 4 + length);
        break;
      }
    }
  }
  ::close(fd);
  if (got.size() < 12 || got.rfind("HTTP/1.", 0) != 0) return std::nullopt;
  return std::make_pair(std::stoi(got.substr(9, 3)), got);
}

struct Probe {
  std::string name;
  std::string raw;
};

std::string Head(const std::string& method, const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  return out;
}

std::string WithBody(std::string head, const std::string& body) {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

std::vector<std::string> HostileProblems(const HostileTarget& t) {
  std::vector<Probe> probes;
  const std::vector<std::string> bad_ids = {"%ff%fe", "g%80", "%c0%af", "%ed%a0%80", "%e2%82"};
  for (const auto& [method, pattern] : t.routes) {
    const size_t at = pattern.find("{id}");
    if (at == std::string::npos) continue;
    for (const std::string& id : bad_ids) {
      std::string path = pattern;
      path.replace(at, 4, id);
      const std::string head = Head(method, path, t.headers);
      probes.push_back(
          {method + " " + path, method == "GET" ? head + "\r\n" : WithBody(head, t.write_body)});
    }
  }
  for (size_t i = 0; i < t.headers.size(); ++i) {
    for (const std::string& bad : {std::string("\xff\xfe"), t.headers[i].second + "\x80"}) {
      auto headers = t.headers;
      headers[i].second = bad;
      for (const auto& [method, pattern] : t.routes) {
        if (pattern.find("{id}") != std::string::npos) continue;
        const std::string head = Head(method, pattern, headers);
        probes.push_back({method + " " + pattern + " with " + headers[i].first + " not UTF-8",
                          method == "GET" ? head + "\r\n" : WithBody(head, t.write_body)});
      }
    }
    auto folded = Head(t.write_method, t.write_path, {});
    for (size_t j = 0; j < t.headers.size(); ++j) {
      if (j == i) {
        folded += t.headers[j].first + ": x\r\n " + t.headers[j].second + "\r\n";
      } else {
        folded += t.headers[j].first + ": " + t.headers[j].second + "\r\n";
      }
    }
    probes.push_back({"folded " + t.headers[i].first,
                      folded + "Content-Length: " + std::to_string(t.write_body.size()) +
                          "\r\n\r\n" + t.write_body});
  }
  const std::string write_head = Head(t.write_method, t.write_path, t.headers);
  const auto chunked = [&](const std::string& codings) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", t.write_body.size());
    return write_head + "Transfer-Encoding: " + codings + "\r\n\r\n" + size + "\r\n" +
           t.write_body + "\r\n0\r\n\r\n";
  };
  for (const std::string codings :
       {"gzip, chunked", "chunked, gzip", "gzip", "identity", "chunked, chunked", "x, chunked"}) {
    probes.push_back({"transfer coding " + codings, chunked(codings)});
  }
  probes.push_back({"length beside chunked", write_head + "Content-Length: 4\r\n" +
                                                 chunked("chunked").substr(write_head.size())});
  probes.push_back({"oversize body", WithBody(write_head, std::string((1 << 20) + 1, ' '))});
  probes.push_back({"declared huge body", write_head + "Content-Length: 10000000000\r\n\r\n"});
  probes.push_back({"stalled body", write_head + "Content-Length: 100\r\n\r\n{"});
  probes.push_back({"bad length", write_head + "Content-Length: 1x\r\n\r\n{}"});
  probes.push_back({"two Host fields", WithBody(write_head + "Host: 127.0.0.1\r\n", t.write_body)});
  // Trailers the parser cannot hold, or past the header bound.
  const std::string chunked_head = write_head + "Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n0\r\n";
  probes.push_back(
      {"trailer name of 65,534 bytes", chunked_head + std::string(65534, 'n') + ": v\r\n\r\n"});
  probes.push_back({"trailer value of 65,534 bytes",
                    chunked_head + "X-T: " + std::string(65534, 'v') + "\r\n\r\n"});
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "X-T: 1\r\n";
  probes.push_back({"many trailer fields", chunked_head + many + "\r\n"});

  std::vector<std::string> problems;
  for (const Probe& p : probes) {
    const auto answer = Exchange(t.port, p.raw);
    if (!answer) continue;  // closed without an answer: nothing came of it
    const auto& [status, text] = *answer;
    if (status >= 500 && status != 501) {
      problems.push_back(p.name + ": status " + std::to_string(status) + ": " + text);
    }
    for (const std::string& forbidden : t.forbidden_texts) {
      if (text.find(forbidden) != std::string::npos) {
        problems.push_back(p.name + ": answer holds \"" + forbidden + "\": " + text);
      }
    }
    if (status >= 200 && status < 300 && p.raw.rfind("GET ", 0) != 0) {
      problems.push_back(p.name + ": accepted with " + std::to_string(status) + ": " + text);
    }
  }
  // The server is still there: a plain request is answered.
  for (const auto& [method, pattern] : t.routes) {
    if (method != "GET" || pattern.find("{id}") != std::string::npos) continue;
    if (!Exchange(t.port, Head(method, pattern, t.headers) + "\r\n")) {
      problems.push_back("the server no longer answers " + method + " " + pattern);
    }
    break;
  }
  return problems;
}

}  // namespace darovidiz::testutil
