// Columns of numbers appended in order and read back in order, for the
// values the control charts are worked out from: held in blocks in memory
// while all of them together stay under a budget, and past it written a
// block at a time to an unnamed temporary file (the system's temporary
// folder) and read back from there, so that the memory a summary takes does
// not grow with its records. Appends come from one thread; reads, by pread,
// from any number at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class spill_file {
public:
    explicit spill_file(std::size_t budget_bytes) : budget_(budget_bytes) {}
    spill_file(const spill_file&) = delete;
    spill_file& operator=(const spill_file&) = delete;
    ~spill_file();

    // Where a block of `bytes` goes: false to keep it in memory (under the
    // budget, or the file could not be made or written: see trouble()).
    bool write(const void* data, std::size_t bytes, std::uint64_t& offset);
    bool read(void* data, std::size_t bytes, std::uint64_t offset) const;
    void kept(std::size_t bytes) { in_memory_ += bytes; }
    // Why the values stay in memory past the budget, said once; empty if not.
    std::string take_trouble();

private:
    std::size_t budget_, in_memory_ = 0;
    int fd_ = -1;
    bool failed_ = false, told_ = false;
    std::uint64_t end_ = 0;
    std::string trouble_;
};

template <class T> class spill_column {
public:
    static constexpr std::size_t block = 1 << 16;

    explicit spill_column(spill_file& file) : file_(&file) {}
    void push_back(T v)
    {
        if (tail_.size() == block)
            seal();
        tail_.push_back(v);
        ++size_;
    }
    std::size_t size() const { return size_; }

    // Reads the column in order (or nearly: a block is read at a time).
    class reader {
    public:
        explicit reader(const spill_column& c) : c_(&c) {}
        T operator[](std::size_t i) { return data(i / block)[i % block]; }
        // Block b (values b * block on) whole, for loops over many values.
        const T* data(std::size_t b)
        {
            if (b != at_) {
                data_ = c_->load(b, buf_);
                at_ = b;
            }
            return data_;
        }

    private:
        const spill_column* c_;
        std::size_t at_ = SIZE_MAX;
        const T* data_ = nullptr;
        std::vector<T> buf_;
    };
    // One value, now and then.
    T at(std::size_t i) const
    {
        std::size_t b = i / block;
        if (b == blocks_.size())
            return tail_[i % block];
        if (!blocks_[b].data.empty())
            return blocks_[b].data[i % block];
        T v{};
        file_->read(&v, sizeof v, blocks_[b].offset + (i % block) * sizeof(T));
        return v;
    }

private:
    struct sealed {
        std::vector<T> data; // empty once written to the file
        std::uint64_t offset = 0;
    };
    void seal()
    {
        sealed s;
        if (!file_->write(tail_.data(), tail_.size() * sizeof(T), s.offset)) {
            file_->kept(tail_.size() * sizeof(T));
            s.data.swap(tail_);
        }
        blocks_.push_back(std::move(s));
        tail_.clear();
        tail_.reserve(block);
    }
    // Block b, from memory or read into buf.
    const T* load(std::size_t b, std::vector<T>& buf) const
    {
        if (b == blocks_.size())
            return tail_.data();
        const sealed& s = blocks_[b];
        if (!s.data.empty())
            return s.data.data();
        buf.resize(block);
        file_->read(buf.data(), block * sizeof(T), s.offset);
        return buf.data();
    }

    spill_file* file_;
    std::vector<sealed> blocks_;
    std::vector<T> tail_;
    std::size_t size_ = 0;
};
