// What the load generator says to each kind of server, and how it finds the
// numbered lines in whatever comes back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

enum class Kind { Pratlin, Ngircd, Inspircd, Hybrid, Bare, ThreadedBare };

// Every kind, in the order the tables show them.
inline constexpr Kind kAllKinds[] = {Kind::Pratlin, Kind::Ngircd, Kind::Inspircd,
                                     Kind::Hybrid,  Kind::Bare,   Kind::ThreadedBare};
inline constexpr Kind kIrcKinds[] = {Kind::Ngircd, Kind::Inspircd, Kind::Hybrid};

const char *kindName(Kind kind);
bool isIrc(Kind kind);

// A chat line of exactly length bytes that carries seq: "<" 8 digits ">",
// then padding that never contains '<'.
std::string numberedText(std::uint32_t seq, int length);

// What the sender writes, in one write, for one line; targets are the IRC
// channels, "#0,#1,...", ignored by the others.
std::string lineMessage(Kind kind, const std::string &targets, const std::string &text);

// A client's name: a letter and a number ("r12"). Built by appending:
// g++ 12 warns falsely on "r" + std::to_string(i).
std::string clientName(char letter, int number);
// An IRC channel of the benchmark: "#3". Short, so that a PRIVMSG of a
// 400-byte line to 25 of them stays within IRC's 512 bytes.
std::string channelName(int number);

// IRC: what a client called nick sends first, and the JOIN it sends once
// the server has welcomed it (001).
std::string ircLogin(const std::string &nick);
std::string ircJoin(const std::string &channels);

// Non-blocking connect to 127.0.0.1:port; -1 on failure.
int connectLoopback(int port);
// Blocking connect; -1 on failure.
int connectLoopbackBlocking(int port);

bool setNonBlocking(int fd, bool on);
// Writes all of data, waiting for room where needed; false on error.
bool writeAll(int fd, const std::string &data, int timeoutMs = 10000);

// Counts the times needle occurs in a byte stream cut anywhere.
class NeedleCounter
{
public:
    explicit NeedleCounter(std::string needle) : m_needle(std::move(needle)) { }
    // The count so far, with data added.
    int feed(const char *data, std::size_t size)
    {
        m_tail.append(data, size);
        for (std::size_t at = 0; (at = m_tail.find(m_needle, at)) != std::string::npos;
             at += m_needle.size())
            ++m_count;
        // Keep what could still begin a match.
        const std::size_t keep = m_needle.size() - 1;
        const std::size_t last = m_tail.rfind(m_needle);
        std::size_t from = m_tail.size() > keep ? m_tail.size() - keep : 0;
        if (last != std::string::npos)
            from = std::max(from, last + m_needle.size());
        m_tail.erase(0, from);
        return m_count;
    }
    int count() const { return m_count; }

private:
    std::string m_needle;
    std::string m_tail;
    int m_count = 0;
};

// Finds numbered lines in a byte stream cut anywhere.
class SeqScanner
{
public:
    template<typename OnSeq> void scan(const char *data, std::size_t size, OnSeq onSeq)
    {
        if (!m_carry.empty()) {
            // A number cut by the last read: finish it with this one's start.
            const std::size_t take = std::min<std::size_t>(size, 10 - m_carry.size());
            m_carry.append(data, take);
            if (m_carry.size() < 10)
                return;
            std::uint32_t seq;
            if (parse(m_carry.data(), seq))
                onSeq(seq);
            m_carry.clear();
            data += take;
            size -= take;
        }
        const char *end = data + size;
        for (const char *p = data; p < end; ++p) {
            p = static_cast<const char *>(std::memchr(p, '<', std::size_t(end - p)));
            if (!p)
                break;
            if (end - p < 10) {
                m_carry.assign(p, std::size_t(end - p));
                break;
            }
            std::uint32_t seq;
            if (parse(p, seq)) {
                onSeq(seq);
                p += 9;
            }
        }
    }

private:
    static bool parse(const char *p, std::uint32_t &seq)
    {
        if (p[0] != '<' || p[9] != '>')
            return false;
        std::uint32_t v = 0;
        for (int i = 1; i <= 8; ++i) {
            if (p[i] < '0' || p[i] > '9')
                return false;
            v = v * 10 + std::uint32_t(p[i] - '0');
        }
        seq = v;
        return true;
    }

    std::string m_carry;
};
