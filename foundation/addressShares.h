#pragma once
// Each address's share of a listener's connections: a listener takes a
// share for every connection it accepts and gives it back when the
// connection closes; an address that holds its whole share gets no more, so
// one client cannot take every slot of a listener from the others. Every
// address counts alike, the loopback ones included.
//
// Belongs to its listener's thread; not thread-safe.

#include <cstddef>
#include <map>
#include <string>
#include <utility>

class addressShares {
public:
    explicit addressShares(std::size_t perAddress) : m_perAddress(perAddress) {}

    // Counts one more connection of the address; false (nothing counted)
    // when it holds its whole share already.
    bool take(const std::string &address);
    // Gives back one connection of the address.
    void release(const std::string &address);
    // How many connections the address holds.
    std::size_t held(const std::string &address) const;

    std::size_t perAddress() const { return m_perAddress; }

private:
    std::size_t m_perAddress;
    std::map<std::string, std::size_t> m_held;  // only addresses holding one or more
};

// A share taken for one connection, given back when the object goes.
class addressShare {
public:
    addressShare() = default;
    addressShare(addressShares &shares, std::string address) : m_shares(&shares), m_address(std::move(address)) {}
    ~addressShare() { reset(); }
    addressShare(addressShare &&other) noexcept : m_shares(other.m_shares), m_address(std::move(other.m_address))
    {
        other.m_shares = nullptr;
    }
    addressShare &operator=(addressShare &&other) noexcept
    {
        if (this != &other) {
            reset();
            m_shares = other.m_shares;
            m_address = std::move(other.m_address);
            other.m_shares = nullptr;
        }
        return *this;
    }
    addressShare(const addressShare &) = delete;
    addressShare &operator=(const addressShare &) = delete;

    void reset()
    {
        if (m_shares != nullptr)
            m_shares->release(m_address);
        m_shares = nullptr;
    }

private:
    addressShares *m_shares = nullptr;
    std::string m_address;
};
