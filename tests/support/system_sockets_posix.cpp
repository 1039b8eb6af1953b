/*
 * Reads the kernel's /proc/net socket tables into NetSocket rows and answers the tests' questions
 * by scanning them. It finds which sockets a process tree holds by matching the socket inodes
 * listed in /proc/<pid>/fd. It also tells whether a port is bound and how much is queued unread.
 * Each query rereads the tables, so a result reflects the moment of the call. IPv4 and IPv6 rows
 * are merged under one protocol name.
 */
#include "system_sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "timing.h"

namespace testing_support {

namespace {

// The st column value of a listening TCP socket.
constexpr int kTcpListen = 0x0A;

// An address as /proc/net prints it: the words of the address in host order.
std::string ProcIp(const std::string& hex) {
  char buf[INET6_ADDRSTRLEN] = "";
  // Each 32-bit word is printed in the machine's byte order. Reading it with stoul and storing it
  // as is recovers the network-order bytes on this machine: 0100007F on a little-endian host gives
  // 127.0.0.1.
  if (hex.size() == 8) {
    in_addr a{};
    a.s_addr = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    inet_ntop(AF_INET, &a, buf, sizeof(buf));
  } else if (hex.size() == 32) {
    in6_addr a{};
    for (int i = 0; i < 4; ++i) {
      auto word = static_cast<uint32_t>(std::stoul(hex.substr(8 * i, 8), nullptr, 16));
      std::memcpy(&a.s6_addr[4 * i], &word, 4);
    }
    inet_ntop(AF_INET6, &a, buf, sizeof(buf));
  }
  // Text of any other length gives an empty string.
  return buf;
}

bool SplitEndpoint(const std::string& text, std::string& ip, int& port) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  ip = ProcIp(text.substr(0, colon));
  // Ports are printed in hex: 1F90 is 8080.
  port = std::stoi(text.substr(colon + 1), nullptr, 16);
  return true;
}

std::vector<NetSocket> NetTable(const std::string& path, const std::string& proto) {
  std::vector<NetSocket> rows;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout;
    unsigned long inode = 0;
    // Lines with fewer than ten fields, or with fields that do not parse, are skipped.
    if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode))
      continue;
    NetSocket s;
    s.Proto = proto;
    size_t colon = queues.find(':');
    if (colon == std::string::npos || !SplitEndpoint(local, s.LocalIp, s.LocalPort) ||
        !SplitEndpoint(remote, s.RemoteIp, s.RemotePort))
      continue;
    s.State = std::stoi(st, nullptr, 16);
    s.Listening = proto == "tcp" && s.State == kTcpListen;
    // The queues field is tx:rx in hex, and only the rx half is kept: 00000000:0000000A gives 10.
    s.RxQueue = std::stol(queues.substr(colon + 1), nullptr, 16);
    s.Inode = inode;
    rows.push_back(s);
  }
  return rows;
}

// A process and its descendants, from /proc/<pid>/stat.
std::vector<int> ProcessTree(int pid) {
  std::multimap<int, int> children;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string stat;
      std::getline(in, stat);
      // The command name is in parentheses and may contain spaces or ')'. Parsing therefore starts
      // after the last ')', where the state and the parent pid follow.
      size_t close = stat.rfind(')');  // the name may hold anything
      if (close == std::string::npos) continue;
      std::istringstream f(stat.substr(close + 1));
      std::string state;
      int parent = 0;
      if (f >> state >> parent) children.emplace(parent, std::atoi(e->d_name));
    }
    closedir(d);
  }
  std::vector<int> tree{pid};
  // A breadth-first walk over the parent-to-child map built above. It is capped at 10000 entries.
  for (size_t i = 0; i < tree.size() && tree.size() < 10000; ++i) {
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  return tree;
}

std::set<unsigned long> SocketInodes(int pid) {
  std::set<unsigned long> inodes;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[256];
      std::string link = dir + "/" + e->d_name;
      // readlink does not add a terminator, so one byte is kept for the '\0'.
      ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long inode = 0;
      // Only links of the form socket:[inode] match; files and pipes fail the scan.
      if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    closedir(d);
  }
  return inodes;
}

}  // namespace

std::vector<NetSocket> NetSockets(const std::string& proto) {
  std::vector<NetSocket> all = NetTable("/proc/net/" + proto, proto);
  // IPv6 sockets are listed under the same proto name, so callers see both families.
  std::vector<NetSocket> six = NetTable("/proc/net/" + proto + "6", proto);
  all.insert(all.end(), six.begin(), six.end());
  return all;
}

std::vector<NetSocket> SocketsOf(int pid) {
  std::set<unsigned long> inodes;
  for (int p : ProcessTree(pid)) {
    std::set<unsigned long> own = SocketInodes(p);
    inodes.insert(own.begin(), own.end());
  }
  std::vector<NetSocket> found;
  // A socket shared by several processes of the tree is listed once, since inodes is a set and
  // each table row is checked once.
  for (const char* proto : {"tcp", "udp"})
    for (const NetSocket& s : NetSockets(proto))
      if (inodes.count(s.Inode)) found.push_back(s);
  return found;
}

bool WaitBound(const std::string& proto, int port, int timeoutMs) {
  return WaitUntil(
      [&] {
        for (const NetSocket& s : NetSockets(proto))
          if (s.LocalPort == port && (proto == "udp" || s.Listening)) return true;
        return false;
      },
      timeoutMs);
}

long PendingAccepts(int port) {
  for (const NetSocket& s : NetSockets("tcp"))
    if (s.Listening && s.LocalPort == port) return s.RxQueue;
  return -1;
}

long UnreadBytes(int localPort, int remotePort) {
  for (const NetSocket& s : NetSockets("tcp"))
    if (!s.Listening && s.LocalPort == localPort && s.RemotePort == remotePort) return s.RxQueue;
  return -1;
}

int OpenSockets() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  // The descriptor opendir uses points to a directory, so it is not counted.
  while (dirent* e = ::readdir(d)) {
    char target[256];
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = ::readlink(path.c_str(), target, sizeof(target) - 1);
    // rfind with position 0 tests only for a "socket:" prefix.
    if (len > 0 && std::string(target, static_cast<size_t>(len)).rfind("socket:", 0) == 0) ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace testing_support
