// A client on the server's host that asks for the log, reads the reply as
// fast as it can, in reads of 8 MiB, and asks again at once, for as long as
// it runs.
//
// A log reply is the log as it is: its entries, newest first, then a CR LF
// for each. While it reads, another client (the chatter) says lines that
// every client is sent, and that the log grows by; so a reply is the log
// that the reader knew (fillBytes, before the chatter said anything) with
// the chatter's entries in front and a CR LF for each at the end, and the
// stream since the last reply holds, before it, the chatter's lines relayed
// since. Both are "<chatter>: CR LF <numbered text> CR LF": the relayed ones
// come in the order said, the reply's newest first, beginning with the
// newest line logged, which no relayed line before it is newer than. That
// tells where the reply begins, and so its length.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

class FastLogReader
{
public:
    ~FastLogReader() { stop(); }
    bool connect(int port, std::string &error);
    // fillBytes: the log before the chatter's first line; chatter: its name.
    void start(long long fillBytes, const std::string &chatter, int cpu);
    // Ends once the reply being read is whole.
    void stop();

    int replies() const { return m_replies.load(); }
    // Of the whole replies, from each request to its last byte.
    double bytesPerSecond() const;
    std::string error() const;

    // Where the reply begins in what arrived since the last one (bytes), and
    // how long it is, once the chatter's units in front of it are all there;
    // false while more is needed. error is set for a stream that is not
    // what it should be.
    static bool reckonReply(const std::string &head, const std::string &chatterPrefix,
                            long long fillBytes, long long &replyStart, long long &replyBytes,
                            std::string &error);

private:
    void run(int cpu);

    int m_fd = -1;
    long long m_fillBytes = 0;
    std::string m_prefix; // "<chatter>: CR LF <"
    std::thread m_thread;
    std::atomic<bool> m_stop {false};
    std::atomic<int> m_replies {0};
    std::atomic<long long> m_replyBytes {0};
    std::atomic<std::int64_t> m_replyNs {0};
    std::string m_error; // set by the thread before it ends
    std::atomic<bool> m_failed {false};
};
