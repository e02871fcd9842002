// What the load generator says to each kind of server, and how it finds the
// numbered lines in whatever comes back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

enum class Kind { Pratlin, Ngircd, Bare };

const char *kindName(Kind kind);

// A chat line of exactly length bytes that carries seq: "<" 8 digits ">",
// then padding that never contains '<'.
std::string numberedText(std::uint32_t seq, int length);

// What the sender writes, in one write, for one line.
std::string lineMessage(Kind kind, const std::string &text);

// Non-blocking connect to 127.0.0.1:port; -1 on failure.
int connectLoopback(int port);
// Blocking connect; -1 on failure.
int connectLoopbackBlocking(int port);

bool setNonBlocking(int fd, bool on);
// Writes all of data, waiting for room where needed; false on error.
bool writeAll(int fd, const std::string &data, int timeoutMs = 10000);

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
