#pragma once
// The entries of one playlist file, in file order.
//
// A station may keep its whole library in one list, and the manager holds
// each list several times over (the master cache, every activation, the
// replay-gain queue), so an entry is kept as small as it can be: the paths
// lie back to back in one block of text that every copy of the list shares,
// and a songFile is built only for an entry that is handed out. A copy
// costs a reference count; a list of 200,000 paths of 60 bytes holds about
// 70 bytes an entry.
//
// A value: built by add() on one thread, then copied freely. Copies share
// the text, which add() never changes once a copy exists, so copies may be
// read from different threads at once.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/songFile.h"
#include "foundation/uniString.h"

class songList {
public:
    // Yields the entries as songFile values, in order.
    class const_iterator {
    public:
        typedef std::forward_iterator_tag iterator_category;
        typedef songFile value_type;
        typedef std::ptrdiff_t difference_type;
        typedef const songFile *pointer;
        typedef songFile reference;

        const_iterator(const songList *list, std::size_t index) : m_list(list), m_index(index) {}
        songFile operator*() const { return (*m_list)[m_index]; }
        const_iterator &operator++()
        {
            ++m_index;
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator before = *this;
            ++m_index;
            return before;
        }
        bool operator==(const const_iterator &other) const { return m_index == other.m_index; }
        bool operator!=(const const_iterator &other) const { return m_index != other.m_index; }

    private:
        const songList *m_list;
        std::size_t m_index;
    };

    // Appends one entry with the path (any bytes). The copies made before
    // keep what they held.
    void add(const std::string &path);
    // Gives back the room kept for further entries; for the end of a read.
    void shrinkToFit();
    // The entries of this list that other does not hold, in order, each
    // path once, leaving out remote-command entries ("#!"): the files a new
    // read of a playlist adds to what an earlier read gave. Sorts an index
    // of each list (four bytes an entry); nothing when both share their
    // text.
    songList filesNotIn(const songList &other) const;
    // The entries but the remote-command ones ("#!"), in order; commands is
    // set to how many were left out. A list without any shares this one's
    // text.
    songList withoutCommands(std::size_t &commands) const;

    std::size_t size() const { return m_text ? m_text->ends.size() : 0; }
    bool empty() const { return size() == 0; }
    // The path of entry i (i below size()).
    uniString::utf8 path(std::size_t i) const;
    // Whether entry i (i below size()) is a remote-command entry ("#!"),
    // without copying its path.
    bool isCommand(std::size_t i) const;
    // A new songFile, not loaded, for entry i (i below size()).
    songFile operator[](std::size_t i) const { return songFile(path(i)); }

    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size()); }

private:
    std::string_view view(std::size_t i) const;

    struct text {
        std::string bytes;               // every path, back to back
        std::vector<std::size_t> ends;   // where each path ends in bytes
    };
    std::shared_ptr<text> m_text;  // shared by copies; null while empty
};
