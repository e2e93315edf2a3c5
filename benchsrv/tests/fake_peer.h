// A scripted GPIB bus for the gateway tests: each address has a listener
// that records what it was sent and a talker with queued replies. An address
// can be silent (never talks) or held (its read waits until released), to
// show timeouts and that one waiting link leaves the others alone.
#pragma once

#include "benchsrv/gpib_peer.h"
#include "platform/clock.h"
#include "platform/net_socket.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Plays a GPIB bus in memory, so that a test can script the instruments while a server's threads
// use them through the gpib_peer interface. The test queues bytes with reply() and registers
// listeners; write() logs what it accepts, and read() takes from the address's queue. One mutex
// guards all the state. A blocked read() sleeps on changed_, which reply() and release() notify,
// and gives the mutex up meanwhile, so other addresses stay usable.
class fake_peer : public gpib_peer {
public:
    struct sent {
        int address;
        std::string data;
        bool end;
    };

    void reply(int address, const std::string& bytes, bool eoi = true)
    {
        std::lock_guard lock(mutex_);
        auto& q = talk_[address];
        q.bytes += bytes;
        // EOI is kept as the index of the byte that carries it: "ab" and then "c", both with EOI,
        // give the marks 1 and 2 in "abc".
        if (eoi)
            q.eoi_at.insert(q.bytes.size() - 1);
        changed_.notify_all();
    }
    void listen_at(int address)
    {
        std::lock_guard lock(mutex_);
        listeners_.insert(address);
    }
    void hold(int address)
    {
        std::lock_guard lock(mutex_);
        held_.insert(address);
    }
    void release(int address)
    {
        std::lock_guard lock(mutex_);
        held_.erase(address);
        changed_.notify_all();
    }
    bool waiting_on(int address)
    {
        std::lock_guard lock(mutex_);
        return waiting_.count(address) > 0;
    }
    std::vector<sent> log()
    {
        std::lock_guard lock(mutex_);
        return log_;
    }
    int ifc_count()
    {
        std::lock_guard lock(mutex_);
        return ifc_;
    }

    bool write(int address, const std::string& data, bool end) override
    {
        std::lock_guard lock(mutex_);
        // An address without a listener refuses the data, and nothing is logged.
        if (!listeners_.count(address))
            return false;
        log_.push_back({address, data, end});
        return true;
    }

    bool read(int address, std::size_t max, int term, double deadline_ms, std::string& data, bool& end) override
    {
        std::unique_lock lock(mutex_);
        data.clear();
        end = false;
        waiting_.insert(address);
        // Looks the queue up afresh each time, since clear() may erase it during the wait.
        auto ready = [&] { return !held_.count(address) && !talk_[address].bytes.empty(); };
        while (!ready()) {
            // Worked out again after every wake-up, so changes at other addresses do not extend
            // the deadline.
            const double left = deadline_ms - clock_real_ms();
            if (left <= 0) {
                waiting_.erase(address);
                return false;
            }
            changed_.wait_for(lock, std::chrono::duration<double, std::milli>(left));
        }
        waiting_.erase(address);
        auto& q = talk_[address];
        std::size_t taken = 0;
        while (taken < q.bytes.size() && data.size() < max) {
            const char c = q.bytes[taken];
            data += c;
            const bool eoi = q.eoi_at.count(taken) > 0;
            ++taken;
            // EOI is checked before the terminator, so a last byte that is both still reports
            // `end`. Stopping at `max` or at the terminator alone leaves `end` false.
            if (eoi) {
                end = true;
                break;
            }
            // A negative `term` means no terminator. The cast lets byte 0xFF match 255 where char
            // is signed.
            if (term >= 0 && static_cast<unsigned char>(c) == term)
                break;
        }
        q.bytes.erase(0, taken);
        // The marks move with the bytes: taking 3 from "ab\ncd" with a mark at 4 leaves "cd" with
        // its mark at 1. Marks on taken bytes are dropped.
        std::set<std::size_t> shifted;
        for (auto at : q.eoi_at)
            if (at >= taken)
                shifted.insert(at - taken);
        q.eoi_at = shifted;
        return true;
    }

    // Drops the queued replies and their EOI marks; a hold, the listener and the log stay.
    void clear(int address) override
    {
        std::lock_guard lock(mutex_);
        talk_.erase(address);
    }
    void interface_clear() override
    {
        std::lock_guard lock(mutex_);
        ++ifc_;
    }

private:
    struct talker {
        std::string bytes;
        std::set<std::size_t> eoi_at;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, talker> talk_;
    std::set<int> listeners_, held_, waiting_;
    std::vector<sent> log_;
    int ifc_ = 0;
};
